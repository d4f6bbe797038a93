#pragma once
/// evo::Expression_denormalizer: states a formula found on normalised inputs
/// in terms of the inputs as received.

#include <string>
#include <vector>

#include "math/expr/expression_mutator.hpp"

namespace math {
class Context;
}

namespace evo {

/// How one variable was normalised before the search: its values became
/// (x - offset) / scale. The texts are formulas read with the settings'
/// context when used, so statistics such as mean(x) stay data-wide values.
struct Normalization {
    bool normalized = false;
    std::string offset = "0";
    std::string scale = "1";
    /// Whether the preparation actually shifted / divided the column; false
    /// when the value it found was not usable (see Variable_options'
    /// *_effective members).
    bool offset_applied = true;
    bool scale_applied = true;
};

/// Whether a normalisation text can have been applied to a column: false for
/// a text that reads as a non-finite constant ("<none>", text that does not
/// parse) and for one that refers to no data at all and evaluates to a
/// non-finite value ("log(-1)", "1/0").
bool normalization_text_applies(const std::string& text, const math::Context& context);

/// Replaces every normalised variable v by (v - offset) / scale, leaving out
/// a subtraction of the number 0 and a division by the number 1.
///
/// Acts on variable nodes and raw-variable history nodes, looking each one up
/// by its variable key (x_index of a variable, raw-variable index of a
/// history leaf, as math::var_finder counts them). The replacement's own
/// nodes are not walked, so an offset such as mean(x) is not rewritten again.
///
/// An offset or scale that was not applied adds no node: one marked so in
/// its Normalization, or a text for which normalization_text_applies() is
/// false. The data preparation skips such an offset or scale too, so the
/// column was never shifted or divided by it, and subtracting NaN would only
/// turn the whole formula into NaN.
class Expression_denormalizer : public math::Expression_mutator {
public:
    /// `normalizations[k]` belongs to variable key k; keys outside the list
    /// are left alone. The context must outlive the denormalizer.
    Expression_denormalizer(const math::Context& context, std::vector<Normalization> normalizations);

    void leave(math::Expression& node) override;

    /// Whether some node was rewritten since construction. A normalisation
    /// with offset 0 and scale 1 counts, though it leaves the node as it was.
    bool changed() const noexcept { return changed_; }

private:
    const math::Context& context_;
    std::vector<Normalization> normalizations_;
    bool changed_ = false;
};

}  // namespace evo
