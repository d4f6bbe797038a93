/*
 * Parses each formula against a fixed column context and compares the web::print_latex output with
 * the exact expected LaTeX text, so spacing and bracketing are checked character for character.
 */
#include "web/latex.hpp"

#include <gtest/gtest.h>

#include "math/expr/context.hpp"
#include "math/expr/parser.hpp"

namespace {

math::Context columns() {
    math::Context c;
    c.variable_names = {"<row>", "x0", "x1", "speed", "y"};
    c.num_inputs = static_cast<std::int32_t>(c.variable_names.size());
    // Every column, including "<row>", is allowed as a raw variable, giving indices 0 through 4.
    for (std::int32_t i = 0; i < c.num_inputs; ++i) c.allowed_raw_vars.push_back(i);
    return c;
}

std::string latex_of(const std::string& formula) {
    const math::Context c = columns();
    math::Expression e;
    // A result of -1 is taken as a clean parse; any other value fails the test with the formula
    // shown, yet printing still goes ahead.
    EXPECT_EQ(math::parse(formula, c, e), -1) << formula;
    return web::print_latex(e, c);
}

TEST(Latex, FormulasAsTheyAreTypeset) {
    const struct {
        const char* formula;
        const char* latex;
    } cases[] = {
        {"3*x1 + x0^2", "3 x_{1} + x_{0}^{2}"},
        {"x0/(x1 + 2)", "\\frac{x_{0}}{x_{1} + 2}"},
        {"sin(speed) - 1.5e-07*y", "\\sin\\left(\\mathrm{speed}\\right) - 1.5 \\cdot 10^{-7} y"},
        {"sqrt(abs(x0))", "\\sqrt{\\left|x_{0}\\right|}"},
        {"(x0 + x1)*y", "\\left(x_{0} + x_{1}\\right) y"},
        {"x0*2", "x_{0} \\cdot 2"},
        {"-(x0 + 1)", "-\\left(x_{0} + 1\\right)"},
        {"y = x0", "y = x_{0}"},
    };
    for (const auto& c : cases) EXPECT_EQ(latex_of(c.formula), c.latex) << c.formula;
}

TEST(Latex, OtherOperatorsByName) {
    const std::string t = latex_of("gauss(x0)");
    EXPECT_EQ(t, "\\operatorname{gauss}\\left(x_{0}\\right)");
}

}  // namespace
