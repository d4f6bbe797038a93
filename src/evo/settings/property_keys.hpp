#pragma once
/// The keys of evo::Settings::properties, each with its type and default.

#include <string>

namespace evo {

/// A dotted path into the property tree and the value a typed read yields
/// when the key is absent or its text does not convert to T.
template <class T>
struct Property_key {
    const char* path;
    T fallback;
};

namespace keys {

/// 0 automatic split, 1 ordered split validating on every row, any other
/// value a custom split; only 2 reads the history fraction.
inline const Property_key<int> data_mode{"target.data_mode", 0};
/// Custom split: 0 shuffles the rows, any other value keeps their order.
inline const Property_key<int> data_custom_split_mode{"target.data_custom_split_mode", 0};
inline const Property_key<double> data_custom_train_fraction{"target.data_custom_train_fraction", 0.5};
inline const Property_key<double> data_custom_validation_fraction{"target.data_custom_validation_fraction", 0.5};
inline const Property_key<double> data_custom_history_fraction{"target.data_custom_history_fraction", 0.2};
/// Carried for clients; the server does not read it.
inline const Property_key<int> max_delays_per_variable{"target.max_delays_per_variable", 0};
/// Row weights; absent means every weight is 1.
inline const Property_key<std::string> weight_expression{"target.weight_expression", "1.0"};
inline const Property_key<bool> final_form_simplified{"solutions.final_form_simplified", true};
inline const Property_key<bool> display_simplifications{"solutions.display_simplifications", true};
inline const Property_key<bool> expanding_simplifications{"solutions.expanding_simplifications", true};
/// Whether candidates have their constants snapped to simple values before
/// they enter the session's front.
inline const Property_key<bool> snap_constants{"solutions.snap_constants", true};
/// When present, replaces the history depth the split computes.
inline const Property_key<int> override_max_history_offset{"solutions.override_max_history_offset", 0};
inline const Property_key<int> excursion_min_duration{"metrics.excursion_error.min_duration", 20};
inline const Property_key<double> excursion_switch_penalty{"metrics.excursion_error.switch_penalty", 0.05};
inline const Property_key<double> excursion_up_weight{"metrics.excursion_error.up_weight", 1.0};
inline const Property_key<double> excursion_down_weight{"metrics.excursion_error.down_weight", 1.0};

}  // namespace keys

}  // namespace evo
