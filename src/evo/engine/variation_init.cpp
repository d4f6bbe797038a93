// Random initialisation of solutions.

#include <algorithm>
#include <cmath>

#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/settings/settings.hpp"

namespace evo {

namespace op = math::op;

namespace {

// A function without inputs stands for a number: a constant, or, where
// constants are dearer than integers or not allowed, a ratio of two
// integers or an integer.
void make_number(math::Bytecode& p, kel::Rand48& rng, const Function_options& options) {
    const auto enabled = [&](int id) { return std::size_t(id) < options.ops.size() && options.ops[std::size_t(id)].enabled; };
    const auto cost = [&](int id) { return std::size_t(id) < options.ops.size() ? options.ops[std::size_t(id)].complexity : 0.0; };
    const auto become = [&](std::size_t i, op::OP_ID id) {
        p.ops[i].op.id = id;
        p.ops[i].r[0] = p.ops[i].r[1] = p.ops[i].r[2] = 0;
    };
    const std::size_t n = p.size();
    if (enabled(op::constant) &&
        (!enabled(op::integer) || cost(op::integer) >= cost(op::constant) || rng.event(0.75))) {
        for (std::size_t i = 0; i < n; ++i) become(i, op::constant);
    } else if (enabled(op::integer)) {
        if (rng.event(0.2) && n > 2 && enabled(op::divide)) {
            // The divide instructions before the last keep their registers,
            // which all point backwards; only the last one is read.
            for (std::size_t i = 2; i < n; ++i) p.ops[i].op.id = op::divide;
            become(0, op::integer);
            become(1, op::integer);
            p.ops[n - 1].r[0] = 0;
            p.ops[n - 1].r[1] = 1;
            p.ops[n - 1].r[2] = 0;
        } else {
            for (std::size_t i = 0; i < n; ++i) become(i, op::integer);
        }
    }
    p.mark_dirty();
}

// (x_v - iqm) * (1 / iqr) at positions at+1 .. at+5, with the statistics of
// a data column drawn independently of the input v.
void write_normalisation(math::Bytecode& p, kel::Rand48& rng, const Function_ops& f, const Settings& settings) {
    const int at = rng.uniform_int(0, int(p.size()) - 10);
    const int v = rng.uniform_int(0, f.num_inputs - 1);
    const math::Data_set& data = settings.working_data;
    math::Data_stats stats;
    if (data.columns() > 0) {
        const int c = rng.uniform_int(0, data.columns() - 1);
        if (std::size_t(c) < data.x_stats.size()) stats = data.x_stats[std::size_t(c)];
    }
    // A column without spread (or without finite values) scales by 1
    // rather than by an infinite constant.
    const double scale = 1.0 / stats.iqr;
    const auto at_ = [&](int k) { return std::size_t(at + k); };
    p.ops[at_(1)] = math::RegisterOp(math::Op::make_constant(-stats.iqm));
    p.ops[at_(2)] = math::RegisterOp(math::Op::make_variable(v));
    p.ops[at_(3)] = math::RegisterOp(math::Op(op::add), at + 1, at + 2);
    p.ops[at_(4)] = math::RegisterOp(math::Op::make_constant(std::isfinite(scale) ? scale : 1.0));
    p.ops[at_(5)] = math::RegisterOp(math::Op(op::multiply), at + 4, at + 3);
    p.mark_dirty();
}

}  // namespace

math::Bytecode random_equation(kel::Rand48& rng, const Settings& settings, std::size_t k) {
    const Function_ops f = function_ops(settings, k);
    const std::size_t length = std::size_t(std::max(settings.max_expression_size, 1));
    math::Bytecode p = random_program(rng, f, length);
    if (f.num_inputs <= 0) {
        static const Function_options defaults;
        make_number(p, rng, k < settings.function_options.size() ? settings.function_options[k] : defaults);
    }
    if (settings.max_expression_size > 20 && f.num_inputs > 0 && rng.event(0.5))
        write_normalisation(p, rng, f, settings);
    nesting_repair(p, rng, f, 1.0);
    repair_program(p, k, rng, settings);
    return p;
}

Solution random_solution(kel::Rand48& rng, const Settings& settings) {
    Solution s;
    const std::size_t count = std::size_t(std::max(settings.context.num_functions, 0));
    s.equations.reserve(count);
    for (std::size_t k = 0; k < count; ++k) s.equations.push_back(random_equation(rng, settings, k));
    return s;
}

}  // namespace evo
