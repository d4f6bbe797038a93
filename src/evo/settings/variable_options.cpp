/*
 * Maps Missing_method values to and from text names by their position in one name table. Writes
 * and reads Variable_options through Boost archives, with a field layout that depends on the
 * stored class version. Compares two option sets member by member, counting two NaNs as equal. The
 * serialize template body is defined here and instantiated through GLIMRA_INSTANTIATE_SERIALIZE at
 * the end.
 */
#include "evo/settings/variable_options.hpp"

#include <cmath>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "kel/text_iarchive.hpp"

namespace evo {

namespace {

// Indexed by the enum's int value, so entry i names Missing_method i and the order must follow the
// enum; unknown (9) has no entry.
constexpr const char* method_names[] = {"ignore_row",    "interpolate", "most_similar", "column_mean", "column_median",
                                        "set_zero",      "previous_row", "linear_model", "keep_nans"};
constexpr int method_count = sizeof(method_names) / sizeof(method_names[0]);

// NaN == NaN alone is false, so without the isnan test an option set holding a NaN would differ
// from its own copy.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

const char* missing_method_name(Missing_method method) {
    const int i = static_cast<int>(method);
    // Any int outside 0 to 8 gives "UNKNOWN" instead of indexing past the table, including unknown
    // (9) and any value read from an archive.
    return i >= 0 && i < method_count ? method_names[i] : "UNKNOWN";
}

Missing_method parse_missing_method(const std::string& name) {
    // Linear scan over the nine names; "UNKNOWN" itself matches no entry and so also yields
    // unknown.
    for (int i = 0; i < method_count; ++i)
        if (name == method_names[i]) return static_cast<Missing_method>(i);
    return Missing_method::unknown;
}

template <class Archive>
void Variable_options::serialize(Archive& ar, unsigned version) {
    using boost::serialization::make_nvp;
    ar & make_nvp("smooth", smooth);
    ar & make_nvp("smooth_amount", smooth_amount);
    ar & make_nvp("smooth_along", smooth_along);
    // Version 0 records have no smooth_weight, so loading one leaves the member as it was.
    if (version >= 1) ar & make_nvp("smooth_weight", smooth_weight);
    ar & make_nvp("missing", missing);
    // The enum goes through an int so one statement serves both directions: saving writes the
    // current value, loading casts the read int back as it is.
    int method = static_cast<int>(missing_method);
    ar & make_nvp("missing_method", method);
    missing_method = static_cast<Missing_method>(method);
    if (version < 2) {
        // Weighting moved to the settings' properties; older records still
        // carry the per-variable fields, which nothing reads any more.
        bool weight = false;
        int weight_method = 0;
        std::string weight_expression;
        ar & make_nvp("weight", weight);
        ar & make_nvp("weight_method", weight_method);
        ar & make_nvp("weight_expression", weight_expression);
        // Versions below 2 stop here, so outliers, normalized and filter members keep whatever the
        // object held before loading.
        return;
    }
    ar & make_nvp("outliers", outliers);
    ar & make_nvp("outliers_factor", outliers_factor);
    ar & make_nvp("normalized", normalized);
    ar & make_nvp("normalized_offset", normalized_offset);
    ar & make_nvp("normalized_scale", normalized_scale);
    ar & make_nvp("normalized_offset_effective", normalized_offset_effective);
    ar & make_nvp("normalized_scale_effective", normalized_scale_effective);
    ar & make_nvp("filter", filter);
    ar & make_nvp("filter_expression", filter_expression);
}

bool operator==(const Variable_options& a, const Variable_options& b) {
    return a.smooth == b.smooth && same(a.smooth_amount, b.smooth_amount) && a.smooth_along == b.smooth_along &&
           a.smooth_weight == b.smooth_weight && a.missing == b.missing && a.missing_method == b.missing_method &&
           a.outliers == b.outliers && same(a.outliers_factor, b.outliers_factor) && a.normalized == b.normalized &&
           a.normalized_offset == b.normalized_offset && a.normalized_scale == b.normalized_scale &&
           same(a.normalized_offset_effective, b.normalized_offset_effective) &&
           same(a.normalized_scale_effective, b.normalized_scale_effective) && a.filter == b.filter &&
           a.filter_expression == b.filter_expression;
}

GLIMRA_INSTANTIATE_SERIALIZE(Variable_options)

}  // namespace evo
