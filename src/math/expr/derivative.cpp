#include "math/expr/derivative.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/kernels.hpp"
#include "math/expr/op.hpp"

namespace math {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double sqrt_pi = 1.772453850905516;

/// The rules of the form d0 times a factor of the argument's value.
bool scales_argument_slope(int id) {
    switch (id) {
    case op::exp:
    case op::log:
    case op::abs:
    case op::sqrt:
    case op::sin:
    case op::cos:
    case op::tan:
    case op::tanh:
    case op::sinh:
    case op::cosh:
    case op::asin:
    case op::acos:
    case op::atan:
    case op::asinh:
    case op::acosh:
    case op::atanh:
    case op::logistic:
    case op::gauss:
    case op::erf:
    case op::erfc: return true;
    default: return false;
    }
}

/// One differentiation: the row, the data and the variable are fixed, the
/// recursion walks the tree.
class Differentiator {
public:
    Differentiator(const Data_set& data, int series, int row, const Context& context, int v)
        : data_(data), series_(series), row_(row), context_(context), v_(v) {}

    double d(const Expression& e) const {
        const int id = e.op.id;
        if (!op::is_valid(id)) return nan_value;
        // Such a node evaluates to NaN, and its rule would read missing arguments.
        if (e.args.size() < static_cast<std::size_t>(op::min_args(id))) return nan_value;
        const std::vector<Expression>& a = e.args;

        // A rule that scales its argument's slope by a factor of the value
        // gives 0 for a flat argument, even where that factor is infinite or
        // NaN (acos at 1, sqrt at 0): the node is as flat as its argument.
        double d0 = 0.0;
        if (scales_argument_slope(id)) {
            d0 = d(a[0]);
            if (d0 == 0.0) return 0.0;
        }

        switch (id) {
        case op::variable: return e.op.x_index == v_ ? 1.0 : 0.0;
        case op::delay_raw:
        case op::sma_raw:
        case op::wma_raw:
        case op::mma_raw:
        case op::smm_raw: return context_.raw_variable_index(e.op.misc_index) == v_ ? 1.0 : 0.0;
        // The look-back is ignored: the slope of the current row stands in.
        case op::delay_expr:
        case op::sma_expr:
        case op::wma_expr:
        case op::mma_expr:
        case op::smm_expr: return d(a[0]);

        case op::add: {
            double sum = 0.0;
            for (const Expression& arg : a) sum += d(arg);
            return sum;
        }
        case op::subtract: {
            double out = d(a[0]);
            for (std::size_t i = 1; i < a.size(); ++i) out -= d(a[i]);
            return out;
        }
        case op::multiply: return multiply(a);
        case op::divide: return divide(a);
        case op::negate: return -d(a[0]);
        case op::pow: return pow(a);

        case op::exp: return kernel::exp(y(a[0])) * d0;
        case op::log: return d0 / y(a[0]);
        case op::abs: return kernel::sgn(y(a[0])) * d0;
        case op::sqrt: return 0.5 * d0 / std::sqrt(y(a[0]));
        case op::sin: return kernel::cos(y(a[0])) * d0;
        case op::cos: return -kernel::sin(y(a[0])) * d0;
        case op::tan: {
            const double t = kernel::tan(y(a[0]));
            return (t * t + 1.0) * d0;
        }
        case op::tanh: {
            const double t = kernel::tanh(y(a[0]));
            return (1.0 - t * t) * d0;
        }
        case op::sinh: return kernel::cosh(y(a[0])) * d0;
        case op::cosh: return kernel::sinh(y(a[0])) * d0;
        case op::asin: {
            const double y0 = y(a[0]);
            return d0 / std::sqrt(1.0 - y0 * y0);
        }
        case op::acos: {
            const double y0 = y(a[0]);
            return -d0 / std::sqrt(1.0 - y0 * y0);
        }
        case op::atan: {
            const double y0 = y(a[0]);
            return d0 / (y0 * y0 + 1.0);
        }
        case op::atan2: {
            const double y0 = y(a[0]);
            const double y1 = y(a[1]);
            d0 = d(a[0]);
            const double d1 = d(a[1]);
            if (d0 == 0.0 && d1 == 0.0) return 0.0;
            return ((d0 == 0.0 ? 0.0 : d0 * y1) - (d1 == 0.0 ? 0.0 : y0 * d1)) / (y0 * y0 + y1 * y1);
        }
        case op::asinh: {
            const double y0 = y(a[0]);
            return d0 / std::sqrt(y0 * y0 + 1.0);
        }
        case op::acosh: {
            const double y0 = y(a[0]);
            return d0 / std::sqrt(y0 * y0 - 1.0);
        }
        case op::atanh: {
            const double y0 = y(a[0]);
            return d0 / (1.0 - y0 * y0);
        }
        case op::logistic: {
            const double s = y(e);
            return d0 * (1.0 - s) * s;
        }
        case op::gauss: {
            const double g = y(e);
            return -2.0 * y(a[0]) * g * d0;
        }
        case op::erf: {
            const double y0 = y(a[0]);
            return d0 * 2.0 * kernel::exp(-y0 * y0) / sqrt_pi;
        }
        case op::erfc: {
            const double y0 = y(a[0]);
            return d0 * -2.0 * kernel::exp(-y0 * y0) / sqrt_pi;
        }

        // Piecewise operators follow the branch the value takes; the other
        // branch is not differentiated at all.
        case op::if_: return y(a[0]) > 0.0 ? d(a[1]) : d(a[2]);
        case op::min: return y(a[0]) < y(a[1]) ? d(a[0]) : d(a[1]);
        case op::max: return y(a[0]) > y(a[1]) ? d(a[0]) : d(a[1]);
        case op::constrain: {
            // The slope of the argument the value is taken from: m is the
            // smaller of a0 and the upper bound a2, the value the larger of
            // m and the lower bound a1, which thus wins when the bounds cross.
            const double y0 = y(a[0]);
            const double y1 = y(a[1]);
            const double y2 = y(a[2]);
            if (std::isnan(y0) || std::isnan(y1) || std::isnan(y2)) return nan_value;
            const bool m_is_a0 = y0 < y2;
            const double m = m_is_a0 ? y0 : y2;
            if (!(y1 < m)) return d(a[1]);
            return m_is_a0 ? d(a[0]) : d(a[2]);
        }

        case op::factorial:
        case op::custom0_:
        case op::custom1_:
        case op::custom2_:
        case op::custom3_:
        case op::f_:
        case op::D:
        case op::mod:
        case op::require:
        case op::density: return nan_value;

        // Constants, piecewise-constant functions, truth values, the equation
        // marker and the structural and whole-data operators: flat in x.
        default: return 0.0;
        }
    }

private:
    double y(const Expression& e) const { return evaluate_tree(e, data_, series_, row_, context_); }

    /// Sum over h of dh times the product of the other values; the products
    /// come from prefix and suffix runs so a long product stays linear.
    double multiply(const std::vector<Expression>& a) const {
        const std::size_t n = a.size();
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = y(a[i]);
        std::vector<double> suffix(n + 1, 1.0);
        for (std::size_t i = n; i-- > 0;) suffix[i] = values[i] * suffix[i + 1];
        double prefix = 1.0;
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // A flat factor adds nothing, whatever the others' product.
            const double di = d(a[i]);
            if (di != 0.0) sum += di * (prefix * suffix[i + 1]);
            prefix *= values[i];
        }
        return sum;
    }

    /// The quotient rule, folded from the left the way the evaluators fold
    /// surplus arguments: divide(a, b, c) is (a / b) / c.
    double divide(const std::vector<Expression>& a) const {
        double value = y(a[0]);
        double slope = d(a[0]);
        for (std::size_t i = 1; i < a.size(); ++i) {
            const double yi = y(a[i]);
            const double di = d(a[i]);
            // Flat parts add nothing, even at a zero or infinite divisor.
            if (slope != 0.0 || di != 0.0)
                slope = ((slope == 0.0 ? 0.0 : yi * slope) - (di == 0.0 ? 0.0 : value * di)) / (yi * yi);
            value = value / yi;
        }
        return slope;
    }

    /// (d1 ln(y0) y0 + y1 d0) y0^(y1 - 1), folded from the left like divide.
    /// A flat exponent contributes no logarithm term: without that, x^2
    /// would have no slope at x <= 0, where ln is NaN or -inf. Likewise a
    /// flat base contributes nothing, and a power of flat parts is flat even
    /// where y0^(y1 - 1) is infinite (0^0.5).
    double pow(const std::vector<Expression>& a) const {
        double value = y(a[0]);
        double slope = d(a[0]);
        for (std::size_t i = 1; i < a.size(); ++i) {
            const double yi = y(a[i]);
            const double di = d(a[i]);
            const double exponent_term = di == 0.0 ? 0.0 : di * kernel::log(value) * value;
            // x^0 and 1^x are 1 whatever the other operand, even NaN.
            if ((di == 0.0 && yi == 0.0) || (slope == 0.0 && value == 1.0))
                slope = 0.0;
            else if (slope != 0.0 || di != 0.0)
                slope = (exponent_term + (slope == 0.0 ? 0.0 : yi * slope)) * kernel::pow(value, yi - 1.0);
            value = kernel::pow(value, yi);
        }
        return slope;
    }

    const Data_set& data_;
    int series_;
    int row_;
    const Context& context_;
    int v_;
};

}  // namespace

double derivative(const Expression& e, const Data_set& data, int series, int row, const Context& context, int v) {
    return Differentiator(data, series, row, context, v).d(e);
}

}  // namespace math
