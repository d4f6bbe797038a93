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

/// The bound test of constrain: a finite value is below a NaN bound. A bound
/// of -inf is not treated that way, since no finite value lies below it: the
/// value then follows the argument, and so must the slope.
bool below(double x, double y) { return x < y || (std::isfinite(x) && std::isnan(y)); }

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

        case op::exp: return kernel::exp(y(a[0])) * d(a[0]);
        case op::log: return d(a[0]) / y(a[0]);
        case op::abs: return kernel::sgn(y(a[0])) * d(a[0]);
        case op::sqrt: return 0.5 * d(a[0]) / std::sqrt(y(a[0]));
        case op::sin: return kernel::cos(y(a[0])) * d(a[0]);
        case op::cos: return -kernel::sin(y(a[0])) * d(a[0]);
        case op::tan: {
            const double t = kernel::tan(y(a[0]));
            return (t * t + 1.0) * d(a[0]);
        }
        case op::tanh: {
            const double t = kernel::tanh(y(a[0]));
            return (1.0 - t * t) * d(a[0]);
        }
        case op::sinh: return kernel::cosh(y(a[0])) * d(a[0]);
        case op::cosh: return kernel::sinh(y(a[0])) * d(a[0]);
        case op::asin: {
            const double y0 = y(a[0]);
            return d(a[0]) / std::sqrt(1.0 - y0 * y0);
        }
        case op::acos: {
            const double y0 = y(a[0]);
            return -d(a[0]) / std::sqrt(1.0 - y0 * y0);
        }
        case op::atan: {
            const double y0 = y(a[0]);
            return d(a[0]) / (y0 * y0 + 1.0);
        }
        case op::atan2: {
            const double y0 = y(a[0]);
            const double y1 = y(a[1]);
            return (d(a[0]) * y1 - y0 * d(a[1])) / (y0 * y0 + y1 * y1);
        }
        case op::asinh: {
            const double y0 = y(a[0]);
            return d(a[0]) / std::sqrt(y0 * y0 + 1.0);
        }
        case op::acosh: {
            const double y0 = y(a[0]);
            return d(a[0]) / std::sqrt(y0 * y0 - 1.0);
        }
        case op::atanh: {
            const double y0 = y(a[0]);
            return d(a[0]) / (1.0 - y0 * y0);
        }
        case op::logistic: {
            const double s = y(e);
            return d(a[0]) * (1.0 - s) * s;
        }
        case op::gauss: {
            const double g = y(e);
            return -2.0 * y(a[0]) * g * d(a[0]);
        }
        case op::erf: {
            const double y0 = y(a[0]);
            return d(a[0]) * 2.0 * kernel::exp(-y0 * y0) / sqrt_pi;
        }
        case op::erfc: {
            const double y0 = y(a[0]);
            return d(a[0]) * -2.0 * kernel::exp(-y0 * y0) / sqrt_pi;
        }

        // Piecewise operators follow the branch the value takes; the other
        // branch is not differentiated at all.
        case op::if_: return y(a[0]) > 0.0 ? d(a[1]) : d(a[2]);
        case op::min: return y(a[0]) < y(a[1]) ? d(a[0]) : d(a[1]);
        case op::max: return y(a[0]) > y(a[1]) ? d(a[0]) : d(a[1]);
        case op::constrain: {
            const double y0 = y(a[0]);
            if (below(y0, y(a[1]))) return d(a[1]);
            if (below(y0, y(a[2]))) return d(a[0]);
            return d(a[2]);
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
            sum += d(a[i]) * (prefix * suffix[i + 1]);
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
            slope = (yi * slope - value * d(a[i])) / (yi * yi);
            value = value / yi;
        }
        return slope;
    }

    /// (d1 ln(y0) y0 + y1 d0) y0^(y1 - 1), folded from the left like divide.
    /// A constant exponent contributes no logarithm term: without that, x^2
    /// would have no slope at x <= 0, where ln is NaN or -inf.
    double pow(const std::vector<Expression>& a) const {
        double value = y(a[0]);
        double slope = d(a[0]);
        for (std::size_t i = 1; i < a.size(); ++i) {
            const double yi = y(a[i]);
            const double di = d(a[i]);
            const double exponent_term = di == 0.0 ? 0.0 : di * kernel::log(value) * value;
            slope = (exponent_term + yi * slope) * kernel::pow(value, yi - 1.0);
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
