#include "evo/engine/variation_draws.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "evo/engine/solution_complexity.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/context.hpp"

namespace evo {

namespace op = math::op;

namespace {

// Redraws past this many before asking whether anything can be drawn at
// all: the common case never pays for the scan, and a list that offers
// nothing for a position ends instead of drawing for ever.
constexpr int draws_before_check = 64;

// `add` accepts every child the nesting rules know, so this is exactly the
// set those rules are defined on.
bool known_to_nesting_rules(int id) { return nesting_allowed(op::add, 0, id, true); }

enum class Kind { any, leaf, with_args };

bool fits(const Function_ops& f, int id, std::ptrdiff_t i, Kind kind) {
    if (!op::is_valid(id)) return false;
    const int n = op::min_args(id);
    if (n > i) return false;
    if (id == op::variable && f.num_inputs <= 0) return false;
    if (f.ops->empty() && ((id >= op::custom0_ && id <= op::custom3_) || !known_to_nesting_rules(id))) return false;
    if (kind == Kind::leaf) return n == 0;
    if (kind == Kind::with_args) return n > 0;
    return true;
}

bool anything_fits(const Function_ops& f, std::ptrdiff_t i, Kind kind) {
    if (f.ops->empty()) {
        for (int id = 0; id < op::op_count; ++id)
            if (fits(f, id, i, kind)) return true;
        return false;
    }
    for (op::OP_ID id : *f.ops)
        if (fits(f, id, i, kind)) return true;
    return false;
}

int draw_id(kel::Rand48& rng, const Function_ops& f) {
    const std::vector<op::OP_ID>& ops = *f.ops;
    if (ops.empty()) return rng.uniform_int(0, op::op_count - 1);
    return ops[std::size_t(rng.uniform_int(0, int(ops.size()) - 1))];
}

// Draws until an operator fits; none when nothing in the list can.
bool draw_fitting(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i, Kind kind, op::OP_ID& out) {
    for (int attempt = 1;; ++attempt) {
        const int id = draw_id(rng, f);
        if (fits(f, id, i, kind)) {
            out = op::OP_ID(id);
            return true;
        }
        if (attempt == draws_before_check && !anything_fits(f, i, kind)) return false;
    }
}

const std::vector<op::OP_ID>& no_ops() {
    static const std::vector<op::OP_ID> empty;
    return empty;
}

}  // namespace

Function_ops function_ops(const math::Context& context) {
    Function_ops f;
    f.context = &context;
    f.ops = &context.ops;
    f.num_inputs = context.num_inputs;
    f.has_arg_op = context.ops.empty();
    for (op::OP_ID id : context.ops)
        if (op::is_valid(id) && op::min_args(id) > 0) f.has_arg_op = true;
    return f;
}

Function_ops function_ops(const Settings& settings, std::size_t k) {
    const auto& fc = settings.context.function_context;
    return function_ops(k < fc.size() ? fc[k] : settings.context);
}

op::OP_ID random_operator(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i) {
    Function_ops g = f;
    if (!g.ops) g.ops = &no_ops();
    op::OP_ID id;
    if (draw_fitting(rng, g, i, Kind::any, id)) return id;
    return g.num_inputs > 0 ? op::variable : op::constant;
}

op::OP_ID random_mutation_operator(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i) {
    Function_ops g = f;
    if (!g.ops) g.ops = &no_ops();
    const bool leaf = i < 3 || !g.has_arg_op || rng.event(0.2);
    op::OP_ID id;
    if (draw_fitting(rng, g, i, leaf ? Kind::leaf : Kind::with_args, id)) return id;
    return random_operator(rng, g, i);
}

math::RegisterOp random_instruction(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i) {
    math::RegisterOp ins;
    math::Op& o = ins.op;
    o.id = random_operator(rng, f, i);
    o.real = rng.cauchy(0.0, 20.0);
    o.integer = integer_field(std::floor(rng.cauchy(0.0, 20.0) + 0.5));
    o.x_index = f.num_inputs > 0 ? rng.uniform_int(0, f.num_inputs - 1) : 0;
    o.misc_index = rng.uniform_int(0, 1073741823);
    if (i > 1) {
        const auto n = std::uint32_t(i);
        for (std::int32_t& r : ins.r) r = std::int32_t(rng() % n);
    }
    return ins;
}

math::Bytecode random_program(kel::Rand48& rng, const Function_ops& f, std::size_t length) {
    math::Bytecode p;
    p.ops.reserve(length);
    for (std::size_t i = 0; i < length; ++i) p.ops.push_back(random_instruction(rng, f, std::ptrdiff_t(i)));
    p.mark_dirty();
    return p;
}

bool fit_length(math::Bytecode& program, std::size_t length, kel::Rand48& rng, const Function_ops& f) {
    if (program.size() > length) program.simplify();
    if (program.size() > length) return false;
    if (program.size() == length) return true;
    const std::size_t m = length - program.size();
    std::vector<math::RegisterOp> ops;
    ops.reserve(length);
    for (std::size_t i = 0; i < m; ++i) ops.push_back(random_instruction(rng, f, std::ptrdiff_t(i)));
    for (math::RegisterOp ins : program.ops) {
        for (int k = 0; k < arity(ins); ++k)
            if (ins.r[k] >= 0) ins.r[k] += std::int32_t(m);
        ops.push_back(ins);
    }
    program.ops = std::move(ops);
    program.mark_dirty();
    return true;
}

bool nesting_repair(math::Bytecode& program, kel::Rand48& rng, const Function_ops& f, double q) {
    auto& ops = program.ops;
    const std::size_t n = ops.size();
    if (n < 2) return false;
    // Changes happen at the parent or below it, so the liveness of the
    // parents still to come is the liveness before the pass.
    thread_local std::vector<std::uint8_t> live, inside;
    live = program.live_flags();
    inside.resize(n);
    bool changed = false;
    for (std::size_t p = 1; p < n; ++p) {
        if (!live[p]) continue;
        // A parent replaced by a copy of one of its descendants is looked at
        // again as the instruction it has become: the copy brings the
        // descendant's own arguments, whose nesting nobody checked when the
        // descendant was dead. A copy usually holds a smaller sub-program;
        // the bound on the rounds covers the rest.
        bool replaced = true;
        for (std::size_t round = 0; replaced && round <= p; ++round) {
            replaced = false;
            if (ops[p].op.id <= 6) break;
            for (int k = 0; k < arity(ops[p]) && !replaced; ++k) {
                const std::int32_t arg = ops[p].r[k];
                if (arg < 0 || std::size_t(arg) >= p) continue;
                const int parent = ops[p].op.id;
                std::fill(inside.begin(), inside.begin() + std::ptrdiff_t(p), 0);
                inside[std::size_t(arg)] = 1;
                // From the argument down: an instruction's own arguments lie
                // below it, so marking them after it has been looked at
                // follows the sub-program as the repair reshapes it.
                for (std::ptrdiff_t d = arg; d >= 0 && !replaced; --d) {
                    if (!inside[std::size_t(d)]) continue;
                    math::RegisterOp& child = ops[std::size_t(d)];
                    const bool direct = d == arg;
                    if (!nesting_allowed(parent, k, child.op.id, direct) && rng.event(q)) {
                        for (int attempt = 0; attempt < 100; ++attempt) {
                            if (nesting_allowed(parent, k, child.op.id, direct)) break;
                            if (rng.event(0.1)) {
                                if (ops[p] != child) changed = true;
                                ops[p] = child;
                                replaced = true;
                                break;
                            }
                            const op::OP_ID id = random_mutation_operator(rng, f, d);
                            if (id != child.op.id) changed = true;
                            child.op.id = id;
                        }
                    }
                    for (int m = 0; m < arity(child); ++m) {
                        const std::int32_t r = child.r[m];
                        if (r >= 0 && r < d) inside[std::size_t(r)] = 1;
                    }
                }
            }
        }
    }
    if (changed) program.mark_dirty();
    return changed;
}

double round_half_away(double v) { return v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5); }

std::int32_t mutate_integer(kel::Rand48& rng, std::int32_t current, double real) {
    switch (rng() % 3) {
    case 0:
        for (int t = 0; t < 10; ++t) {
            const std::int32_t v = integer_field(std::floor(rng.normal(0.0, 10.0) + 0.5));
            if (v != current) return v;
        }
        return integer_field(std::int64_t(current) + (rng.bit() ? 1 : -1));
    case 1: {
        std::int32_t step = rng.uniform_int(-2, 1);
        if (step >= 0) ++step;
        return integer_field(std::int64_t(current) + step);
    }
    default:
        return integer_field(round_half_away(real));
    }
}

}  // namespace evo
