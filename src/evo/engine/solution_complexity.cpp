/*
 * Computes a solution's complexity by summing the own complexity of only those programs the target
 * reaches, with a penalty for programs that nest operators in refused ways. Reachability walks the
 * target expression and follows a call's argument into another function only when that function's
 * program reads the matching input. The nesting check walks each live argument's sub-program and
 * asks nesting_allowed about every instruction in it.
 */
#include "evo/engine/solution_complexity.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"

namespace evo {

namespace {

// Whether program b reads input j in a live instruction.
bool reads_input(const math::Bytecode& program, std::int32_t j) {
    const auto& live = program.live_flags();
    for (std::size_t i = 0; i < program.ops.size(); ++i) {
        const math::Op& o = program.ops[i].op;
        if (live[i] && o.id == math::op::variable && o.x_index == j) return true;
    }
    return false;
}

// Example with i = 1: in target f0(x, f1(y)) the call f0 is not function 1, so f1(y) is followed
// only if program 0 has a live variable instruction with index 1; f1 then matches i and the result
// is true. Nothing inside the programs themselves is walked.
bool reaches(const math::Expression& e, const Solution& s, std::size_t i) {
    if (e.op.id != math::op::f_) {
        for (const math::Expression& a : e.args)
            if (reaches(a, s, i)) return true;
        return false;
    }
    const std::int32_t b = e.op.misc_index;
    if (b >= 0 && std::size_t(b) == i) return true;
    if (b < 0 || std::size_t(b) >= s.equations.size()) return false;
    const math::Bytecode& program = s.equations[std::size_t(b)];
    for (std::size_t j = 0; j < e.args.size(); ++j) {
        if (!reads_input(program, std::int32_t(j))) continue;
        if (reaches(e.args[j], s, i)) return true;
    }
    return false;
}

// The operators the nesting rules know: the pointwise ones, the custom slots
// and the raw-variable history forms. Calls, derivatives, expression history
// forms, structural operators and whole-data statistics fit nowhere.
constexpr bool in_nesting_set(int id) {
    // Ids 21, 22, 47, 48, 56..69, 75..77, negative ids and ids above 82 fall outside; is_history
    // also counts 47, 48 and 75..77, but those are refused here before the switch is reached.
    return (id >= 0 && id <= 20) || (id >= 23 && id <= 46) || (id >= 49 && id <= 55) || (id >= 70 && id <= 74) ||
           (id >= 78 && id <= 82);
}

constexpr bool is_history(int id) { return (id >= 45 && id <= 48) || (id >= 72 && id <= 77); }

constexpr bool between(int id, int lo, int hi) { return id >= lo && id <= hi; }

}  // namespace

bool equation_in_use(const math::Expression& target, const Solution& s, std::size_t i) {
    return reaches(target, s, i);
}

bool nesting_allowed(int parent, int k, int child, bool direct) {
    // A parent outside the set refuses every child, so any live instruction with such an id above
    // 6 and an earlier argument penalises its program.
    if (!in_nesting_set(parent) || !in_nesting_set(child)) return false;
    const bool h = is_history(child);
    switch (parent) {
    case 7: case 8: case 10: case 11: case 33:
        return between(child, 0, 5) || child == 9 || h;
    case 9:
        return !(child == 9 && direct);
    case 12: case 13: case 14:
        return between(child, 0, 6) || child == 9 || child == 11 || h;
    case 15:
        // Only the argument-0 instruction itself is restricted; anything deeper, or in other
        // arguments, is accepted.
        if (k != 0 || !direct) return true;
        return child == 2 || child == 24 || child == 25 || between(child, 34, 43) || h;
    case 23: case 26: case 43:
        return between(child, 0, 6) || child == 9 || child == 23 || child == 26 || child == 43 || h;
    case 24: case 25:
        return between(child, 0, 6) || child == 9 || h;
    case 29:
        // Argument 0 takes anything; in other arguments every instruction at any depth must have
        // id 0 or 1.
        return k == 0 || child == 0 || child == 1;
    case 35: case 36: case 37: case 38:
        return child != 15 && !between(child, 34, 42);
    default:
        // Below 7, above 43, and 16..22, 27, 28, 30..32, 34, 39..42.
        return true;
    }
}

bool nesting_penalised(const math::Bytecode& program) {
    const auto& ops = program.ops;
    const std::size_t n = ops.size();
    if (n < 2) return false;
    const auto& live = program.live_flags();
    std::vector<std::uint8_t> inside(n);
    std::vector<std::size_t> todo;
    for (std::size_t p = 1; p < n; ++p) {
        const int parent = ops[p].op.id;
        // Instruction 0 has no earlier instruction to read, and parents up to 6 accept every child
        // in the set, so both are skipped.
        if (!live[p] || parent <= 6) continue;
        for (int k = 0; k < ops[p].arg_count(); ++k) {
            const std::int32_t arg = ops[p].r[k];
            if (arg < 0 || std::size_t(arg) >= p) continue;
            // Every instruction of the argument's sub-program, each once.
            std::fill(inside.begin(), inside.begin() + std::ptrdiff_t(p), 0);
            todo.assign(1, std::size_t(arg));
            inside[std::size_t(arg)] = 1;
            while (!todo.empty()) {
                const std::size_t d = todo.back();
                todo.pop_back();
                if (!nesting_allowed(parent, k, ops[d].op.id, d == std::size_t(arg))) return true;
                for (int m = 0; m < ops[d].arg_count(); ++m) {
                    const std::int32_t r = ops[d].r[m];
                    if (r < 0 || std::size_t(r) >= d || inside[std::size_t(r)]) continue;
                    inside[std::size_t(r)] = 1;
                    todo.push_back(std::size_t(r));
                }
            }
        }
    }
    return false;
}

double solution_complexity(const Solution& s, const math::Expression& target, const math::Context& context) {
    double total = 0.0;
    for (std::size_t i = 0; i < s.equations.size(); ++i) {
        if (!equation_in_use(target, s, i)) continue;
        const math::Context& fc = i < context.function_context.size() ? context.function_context[i] : context;
        double c = s.equations[i].complexity(fc);
        // For example c = 3 becomes (3 + 1) * 2 = 8; a program no call reaches adds 0 whatever its
        // size.
        if (nesting_penalised(s.equations[i])) c = (c + 1) * 2;
        total += c;
    }
    return total;
}

}  // namespace evo
