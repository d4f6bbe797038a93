// Crossover and mutation of solutions.
//
// The equation mutation with probability p, for equation k:
//  1. a function without inputs is only re-initialised, with probability p;
//  2. with probability p/16 the program is simplified (expanding flag a
//     random bit); success asks for one constant-tuning step;
//  3. where the target calls function k: every live instruction with an
//     operator above `integer` becomes, with probability p/4, the constant
//     it takes on a random training row;
//  4. the instruction pass: argument rewiring, then each field of the
//     instruction mutated with probability p;
//  5. where the target calls function k: a divisor that changes sign on
//     four random rows of one series becomes the mean of its four values;
//  6. the nesting repair with probability 2p;
//  7. program repair.
//
// Steps 3 and 5 evaluate an instruction through the target's call of
// function k, so that the program's variables read the call's arguments,
// as they do when the solution is scored.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "evo/engine/predictor.hpp"
#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/engine/variation_steps.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/evaluator_block.hpp"

namespace evo {

namespace op = math::op;

namespace {

// The first call of function k in the target (pre-order), or null.
const math::Expression* call_of(const math::Expression& e, std::int32_t k) {
    if (e.op.id == op::f_ && e.op.misc_index == k) return &e;
    for (const math::Expression& a : e.args)
        if (const math::Expression* found = call_of(a, k)) return found;
    return nullptr;
}

// The value of instruction `output` of equation k at the rows, through the
// target's call: the program is cut after that instruction for the call.
template <class T>
void value_through_call(Solution& s, std::size_t k, std::size_t output, const math::Expression& call,
                        const Settings& settings, const math::Row_span& rows, T* out) {
    math::Bytecode& program = s.equations[k];
    math::Bytecode cut(std::vector<math::RegisterOp>(program.ops.begin(),
                                                     program.ops.begin() + std::ptrdiff_t(output) + 1));
    std::swap(program, cut);
    struct Restore {
        math::Bytecode& a;
        math::Bytecode& b;
        ~Restore() { std::swap(a, b); }
    } restore{program, cut};
    math::thread_block_evaluator().evaluate_tree(call, settings.training_data, rows, settings.context, &s.equations,
                                                 out);
}

}  // namespace

bool collapse_to_constants(Solution& s, std::size_t k, double p, kel::Rand48& rng, const Settings& settings) {
    const math::Data_set& data = settings.training_data;
    const math::Expression* call = call_of(settings.target, std::int32_t(k));
    if (!call || k >= s.equations.size() || data.series.empty()) return false;
    math::Bytecode& program = s.equations[k];
    thread_local std::vector<std::uint8_t> live;
    live = program.live_flags();
    bool changed = false;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (!live[i] || program.ops[i].op.id <= op::integer || !rng.event(p / 4)) continue;
        const int series = rng.uniform_int(0, int(data.series.size()) - 1);
        const int rows = data.series[std::size_t(series)].rows();
        if (rows <= 0) continue;
        const math::Row_ref row{series, rng.uniform_int(0, rows - 1)};
        double v;
        value_through_call(s, k, i, *call, settings, math::Row_span::list(&row, 1), &v);
        // A value the formula does not have there is no constant to keep.
        if (!std::isfinite(v)) continue;
        program.ops[i] = math::RegisterOp(math::Op::make_constant(v));
        program.mark_dirty();
        changed = true;
    }
    return changed;
}

bool mutate_instructions(math::Bytecode& program, const Function_ops& f, double p, kel::Rand48& rng) {
    auto& ops = program.ops;
    const auto n = std::ptrdiff_t(ops.size());
    bool changed = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        math::RegisterOp& ins = ops[std::size_t(i)];
        const math::RegisterOp before = ins;
        if (i > 0 && arity(ins) > 0) {
            for (int a = 0; a < 2; ++a) {
                if (!rng.event(p)) continue;
                const int b = rng.bit() ? 1 : 0;
                const std::int32_t named = ins.r[a];
                if (named < 0 || named >= i) continue;
                const std::int32_t to = ops[std::size_t(named)].r[b];
                if (to >= 0 && to < i) ins.r[a] = to;
            }
        }
        math::Op& o = ins.op;
        if (rng.event(p)) o.id = random_mutation_operator(rng, f, i);
        if (rng.event(p)) {
            if (rng.bit())
                o.real += rng.normal(0.0, 0.1);
            else
                o.real = rng.cauchy(0.0, 10.0);
        }
        if (rng.event(p)) o.integer = mutate_integer(rng, o.integer, o.real);
        if (f.num_inputs > 1 && rng.event(p)) o.x_index = uniform_other(rng, 0, f.num_inputs - 1, o.x_index);
        if (rng.event(p)) o.misc_index = uniform_other(rng, 0, 2147483647, o.misc_index);
        if (i > 1)
            for (std::int32_t& r : ins.r)
                if (rng.event(p)) r = uniform_other(rng, 0, std::int32_t(i - 1), r);
        for (std::int32_t* field : {&o.integer, &o.x_index, &o.misc_index}) *field = integer_field(std::int64_t(*field));
        if (!same_fields(before, ins)) changed = true;
    }
    if (changed) program.mark_dirty();
    return changed;
}

bool collapse_divisors(Solution& s, std::size_t k, kel::Rand48& rng, const Settings& settings) {
    const math::Data_set& data = settings.training_data;
    const math::Expression* call = call_of(settings.target, std::int32_t(k));
    if (!call || k >= s.equations.size() || data.series.empty()) return false;
    math::Bytecode& program = s.equations[k];
    thread_local std::vector<std::uint8_t> live;
    live = program.live_flags();
    bool changed = false;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (!live[i] || program.ops[i].op.id != op::divide) continue;
        const std::int32_t d = program.ops[i].r[1];
        if (d < 0 || std::size_t(d) >= i || program.ops[std::size_t(d)].op.id <= op::integer) continue;
        const int series = rng.uniform_int(0, int(data.series.size()) - 1);
        const int rows = data.series[std::size_t(series)].rows();
        if (rows <= 0) continue;
        math::Row_ref four[4];
        for (math::Row_ref& r : four) r = {series, rng.uniform_int(0, rows - 1)};
        float v[4];
        value_through_call(s, k, std::size_t(d), *call, settings, math::Row_span::list(four, 4), v);
        // Rows where the divisor has no value say nothing about its sign.
        if (!std::all_of(v, v + 4, [](float x) { return std::isfinite(x); })) continue;
        const auto [low, high] = std::minmax_element(v, v + 4);
        if (!(*high >= 0 && *low <= 0)) continue;
        const double mean = (double(v[0]) + double(v[1]) + double(v[2]) + double(v[3])) / 4;
        program.ops[std::size_t(d)] = math::RegisterOp(math::Op::make_constant(mean));
        program.mark_dirty();
        changed = true;
    }
    return changed;
}

bool mutate_equation(Solution& s, std::size_t k, double p, kel::Rand48& rng, const Settings& settings,
                     bool& simplified) {
    if (k >= s.equations.size()) return false;
    const Function_ops f = function_ops(settings, k);
    math::Bytecode& program = s.equations[k];
    if (f.num_inputs <= 0) {
        if (!rng.event(p)) return false;
        math::Bytecode fresh = random_equation(rng, settings, k);
        const bool changed = fresh != program;
        program = std::move(fresh);
        program.mark_dirty();
        return changed;
    }
    bool changed = false;
    if (rng.event(p / 16)) {
        const bool expanding = rng.bit();
        if (simplify_program(program, k, expanding, rng, settings)) simplified = changed = true;
    }
    changed |= collapse_to_constants(s, k, p, rng, settings);
    changed |= mutate_instructions(program, f, p, rng);
    changed |= collapse_divisors(s, k, rng, settings);
    changed |= nesting_repair(program, rng, f, 2 * p);
    changed |= repair_program(program, k, rng, settings);
    return changed;
}

namespace {

void cross(math::Bytecode& child, const math::Bytecode& partner, std::size_t e, kel::Rand48& rng,
           const Settings& settings) {
    if (function_ops(settings, e).num_inputs <= 0) return;
    const std::size_t n = child.size();
    if (n < 2) return;
    const auto c = std::size_t(rng.uniform_int(1, int(n) - 1));
    const std::size_t available = partner.size();
    if (2 * c < n) {
        std::copy_n(partner.ops.begin(), std::min(c, available), child.ops.begin());
    } else if (c < available) {
        std::copy(partner.ops.begin() + std::ptrdiff_t(c), partner.ops.begin() + std::ptrdiff_t(std::min(n, available)),
                  child.ops.begin() + std::ptrdiff_t(c));
    }
    child.mark_dirty();
    repair_program(child, e, rng, settings);
}

}  // namespace

void crossover(Solution& child, const Solution& partner, kel::Rand48& rng, const Step_context& context) {
    const Settings& settings = context.settings;
    const std::size_t count = partner.equations.size();
    while (child.equations.size() < count)
        child.equations.push_back(random_equation(rng, settings, child.equations.size()));
    if (count == 0) return;
    const int how = rng.uniform_int(0, 15);
    if (how == 0) {
        const auto e = std::size_t(rng.uniform_int(0, int(count) - 1));
        cross(child.equations[e], partner.equations[e], e, rng, settings);
        for (std::size_t j = e + 1; j < count; ++j) child.equations[j] = partner.equations[j];
    } else if (how == 1) {
        const auto e = std::size_t(rng.uniform_int(0, int(count) - 1));
        for (std::size_t j = 0; j < e; ++j) child.equations[j] = partner.equations[j];
        cross(child.equations[e], partner.equations[e], e, rng, settings);
    } else {
        for (std::size_t e = 0; e < count; ++e) cross(child.equations[e], partner.equations[e], e, rng, settings);
    }
}

bool mutate(Solution& s, double p, kel::Rand48& rng, const Step_context& context, const Tuning_step& tune) {
    const Settings& settings = context.settings;
    bool changed = false, simplified = false;
    for (std::size_t k = 0; k < s.equations.size(); ++k) changed |= mutate_equation(s, k, p, rng, settings, simplified);
    if (rng.event(p / 16) && linear_refit(s, rng, &context.predictor.encoding, settings)) {
        changed = true;
        if (tune) tune(s, rng, context);
    }
    if (simplified && tune) tune(s, rng, context);
    return changed;
}

}  // namespace evo
