#pragma once
/// Settings for scoring tests: two inputs x (0) and y (1), one unknown
/// function, target y = f0(x). With the identity program f0(x) = x the
/// sides are the columns themselves: L = y, R = x.

#include <cstdint>
#include <vector>

#include "evo/settings/settings.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/expression.hpp"

namespace metrics_test {

/// One series: x, y and (when not empty) w, all as long as x.
struct Series {
    std::vector<double> x, y, w;
};

inline math::RegisterOp var(int x) { return math::RegisterOp(math::Op::make_variable(x)); }
inline math::RegisterOp num(double v) { return math::RegisterOp(math::Op::make_constant(v)); }
inline math::RegisterOp ins(int id, int r0 = 0, int r1 = 0, int r2 = 0) {
    return math::RegisterOp(math::Op(math::op::OP_ID(id)), r0, r1, r2);
}

inline math::Expression x_of(int i) { return math::make_variable(i); }
inline math::Expression call(int f, std::vector<math::Expression> args) {
    return math::Expression(math::Op::make_function(f), std::move(args));
}
inline math::Expression equation(math::Expression left, math::Expression right) {
    return math::Expression(math::op::equation_equal, std::move(left), std::move(right));
}

/// f0(x) = x.
inline std::vector<math::Bytecode> identity() { return {math::Bytecode({var(0)})}; }

inline math::Data_set make_data(const std::vector<Series>& series) {
    math::Data_set d;
    for (const Series& s : series) {
        math::Data_series out;
        const int n = int(s.x.size());
        out.x.resize(2, n);
        for (int r = 0; r < n; ++r) {
            out.x[0][r] = s.x[std::size_t(r)];
            out.x[1][r] = s.y[std::size_t(r)];
        }
        if (!s.w.empty()) {
            out.w.resize(n);
            for (int r = 0; r < n; ++r) out.w[r] = s.w[std::size_t(r)];
        }
        d.series.push_back(std::move(out));
    }
    d.compute_stats();
    return d;
}

/// Target y = f0(x); the data goes to every data set of the settings.
inline evo::Settings make_settings(const std::vector<Series>& series) {
    evo::Settings s;
    s.context.variable_names = {"x", "y"};
    s.context.num_inputs = 2;
    s.context.allowed_raw_vars = {0, 1};
    s.context.num_functions = 1;
    s.context.function_context.resize(1);
    s.target = equation(x_of(1), call(0, {x_of(0)}));
    s.data = make_data(series);
    s.working_data = s.data;
    s.training_data = s.data;
    s.validation_data = s.data;
    return s;
}

}  // namespace metrics_test
