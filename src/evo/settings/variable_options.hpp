#pragma once
/// evo::Variable_options: how one input variable is prepared before a
/// search, and evo::Missing_method with its names.

#include <string>

#include <boost/serialization/version.hpp>

namespace evo {

/// How missing (non-finite) values of a column are treated. Stored as an
/// int; values outside the table are kept as they are and change nothing.
enum class Missing_method : int {
    ignore_row = 0,
    interpolate = 1,
    most_similar = 2,
    column_mean = 3,
    column_median = 4,
    set_zero = 5,
    previous_row = 6,
    linear_model = 7,
    keep_nans = 8,
    unknown = 9,
};

/// "ignore_row" ... "keep_nans"; "UNKNOWN" for any other value.
const char* missing_method_name(Missing_method method);
/// Exact, case-sensitive lookup; Missing_method::unknown (9) for any other text.
Missing_method parse_missing_method(const std::string& name);

/// Preparation options of one input variable.
struct Variable_options {
    bool smooth = false;
    double smooth_amount = 0.5;
    /// Expression of the abscissa to smooth along.
    std::string smooth_along = "<row>";
    /// Expression of the smoothing weights; a constant counts as 1.
    std::string smooth_weight = "<none>";
    bool missing = false;
    Missing_method missing_method = Missing_method::ignore_row;
    bool outliers = false;
    double outliers_factor = 2.0;
    bool normalized = false;
    /// Expressions of the offset and scale; "<none>" reads as NaN, which
    /// leaves the column unshifted or unscaled.
    std::string normalized_offset = "<none>";
    std::string normalized_scale = "<none>";
    /// What the last normalisation applied; a non-finite value was not applied.
    double normalized_offset_effective = 0;
    double normalized_scale_effective = 1.0;
    bool filter = false;
    std::string filter_expression = "1";

    /// Archive layout, class version 2: smooth, smooth_amount, smooth_along,
    /// smooth_weight (from version 1), missing, missing_method; versions 0
    /// and 1 then carry weight, weight_method and weight_expression, which
    /// are read and dropped; version 2 instead carries outliers,
    /// outliers_factor, normalized, normalized_offset, normalized_scale,
    /// normalized_offset_effective, normalized_scale_effective, filter and
    /// filter_expression.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Member by member; two NaNs compare equal.
bool operator==(const Variable_options& a, const Variable_options& b);
inline bool operator!=(const Variable_options& a, const Variable_options& b) { return !(a == b); }

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Variable_options, 2)
