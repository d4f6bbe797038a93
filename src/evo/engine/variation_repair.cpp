// Program repair: a program brought in line with its function's operators
// and history limits.

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/context.hpp"
#include "math/expr/rewrite.hpp"

namespace evo {

namespace op = math::op;

namespace {

bool is_number(int id) { return id == op::constant || id == op::integer; }

// Negating INT_MIN would overflow in int32. The two extremes map to -2147483647 and 2147483646,
// and every other value maps to its exact negative.
std::int32_t negated_integer(std::int32_t v) {
    if (v == std::numeric_limits<std::int32_t>::max()) return -2147483647;
    if (v == std::numeric_limits<std::int32_t>::min()) return 2147483646;
    return -v;
}

// Holds one program's repair: the function's operator set as a lookup table, plus flags derived
// from it that choose which rewrites examine applies.
struct Repair {
    math::Bytecode& program;
    kel::Rand48& rng;
    const Function_ops f;
    const math::Context& context;
    const int data_columns;
    // in_s[id] is true for each valid operator id in the function's context. s_empty means no
    // operator set is configured, and then operators are never replaced.
    std::array<bool, op::op_count> in_s{};
    bool s_empty = true;
    bool ints_to_constants = false, constants_to_ints = false, expand_powers = false, keep_negations = false;
    bool changed = false;

    Repair(math::Bytecode& p, kel::Rand48& r, const Settings& settings, std::size_t k)
        : program(p), rng(r), f(function_ops(settings, k)), context(*f.context),
          data_columns(settings.working_data.columns()) {
        for (op::OP_ID id : context.ops)
            if (op::is_valid(id)) in_s[std::size_t(id)] = true;
        s_empty = context.ops.empty();
        const auto has = [&](int id) { return in_s[std::size_t(id)]; };
        // Numbers are converted to whichever of integer and constant the set allows, when it has
        // only one of them.
        ints_to_constants = !has(op::integer) && has(op::constant);
        constants_to_ints = has(op::integer) && !has(op::constant);
        expand_powers = has(op::multiply) && has(op::pow);
        // When this holds, a negation of a non-number is left untouched; otherwise it falls
        // through to the operator check below.
        keep_negations = s_empty || has(op::negate) || has(op::constant) || has(op::integer) || has(op::subtract);
    }

    enum class Next { go_on, restart };

    // The steps for live instruction i, in order.
    Next examine(std::size_t i) {
        auto& ops = program.ops;
        math::RegisterOp& ins = ops[i];
        if (ins.op.id == op::negate) {
            const std::int32_t a = ins.r[0];
            // Only an argument pointing to an earlier number instruction is folded: negate of the
            // constant 3.5 becomes the constant -3.5 in place.
            if (a >= 0 && std::size_t(a) < i && is_number(ops[std::size_t(a)].op.id)) {
                math::RegisterOp number = ops[std::size_t(a)];
                number.op.real = -number.op.real;
                number.op.integer = negated_integer(number.op.integer);
                set(ins, number);
            } else if (keep_negations) {
                return Next::go_on;
            }
        }
        if (ints_to_constants && ins.op.id == op::integer) {
            math::RegisterOp c = ins;
            c.op.id = op::constant;
            c.op.real = double(ins.op.integer);
            set(ins, c);
        }
        if (constants_to_ints && ins.op.id == op::constant) {
            math::RegisterOp n = ins;
            n.op.id = op::integer;
            n.op.integer = integer_field(round_half_away(ins.op.real));
            set(ins, n);
        }
        // Expansion rebuilds the whole program at its current length, so the indices no longer
        // match and the scan restarts.
        if (expand_powers && ins.op.id == op::pow && expand(program.size())) return Next::restart;
        // History operators are checked by history() instead of against the operator set.
        if (op::is_history_op(ins.op.id)) {
            history(ins);
            return Next::go_on;
        }
        if (!s_empty && (!op::is_valid(ins.op.id) || !in_s[std::size_t(ins.op.id)])) {
            // An operator missing from the set is redrawn for position i; only a different draw
            // counts as a change.
            const op::OP_ID id = random_operator(rng, f, std::ptrdiff_t(i));
            if (id != ins.op.id) {
                ins.op.id = id;
                mark();
            }
        }
        return Next::go_on;
    }

    // Integer powers as products; the program is replaced only when the
    // rewritten one can be brought back to its length.
    bool expand(std::size_t length) {
        math::Expression e = program.to_expression();
        if (!math::expand_integer_powers(e)) return false;
        math::Bytecode rewritten = math::Bytecode::compile(e);
        // The rewritten program must come back to exactly the old length, or the original is kept.
        if (!fit_length(rewritten, length, rng, f) || rewritten.size() != length) return false;
        if (rewritten != program) mark();
        program = std::move(rewritten);
        program.mark_dirty();
        return true;
    }

    void history(math::RegisterOp& ins) {
        // The variable index and the window are normalised through the context, and each differing
        // field counts as a change.
        const std::int32_t raw = integer_field(std::int64_t(context.raw_variable_index(ins.op.misc_index)));
        const std::int32_t window = integer_field(std::int64_t(context.history_window(ins.op.integer)));
        if (raw != ins.op.misc_index) {
            ins.op.misc_index = raw;
            mark();
        }
        if (window != ins.op.integer) {
            ins.op.integer = window;
            mark();
        }
        // A history read needs raw variables, an offset of at least one, and an allowed raw index
        // inside the working data's columns. Otherwise the instruction becomes a NaN constant.
        const bool readable = context.raw_variable_count() > 0 && context.max_history_offset >= 1 &&
                              raw < data_columns && context.is_allowed_raw(raw);
        if (readable) return;
        // A NaN has no integer value; the integer fields take the value the
        // saturation rule gives every out-of-range result.
        math::RegisterOp nan(math::Op::make_constant(std::numeric_limits<double>::quiet_NaN()));
        nan.op.integer = 0;
        nan.op.misc_index = 0;
        set(ins, nan);
    }

    void set(math::RegisterOp& ins, const math::RegisterOp& value) {
        // Only a replacement with differing fields marks the program changed.
        if (!same_fields(ins, value)) mark();
        ins = value;
    }
    void mark() {
        changed = true;
        program.mark_dirty();
    }

    void run() {
        // Replacing an operator can make instructions below it live after
        // they were passed over as dead; passes repeat over those until every
        // live instruction has been examined once.
        thread_local std::vector<std::uint8_t> live, examined;
        // Each expansion removes integer powers for good; the bound only
        // matters to a program that could otherwise expand without end, and
        // the scan then finishes without expanding.
        std::size_t restarts_left = program.size() + 1;
        for (;;) {
            const std::size_t n = program.size();
            // The examined flags are reset for each scan, because an expansion may have rebuilt
            // the program.
            examined.assign(n, 0);
            bool restart = false;
            // Passes repeat while the previous pass examined something; a pass that finds no
            // unexamined live instruction ends the scan.
            for (bool again = true; again && !restart;) {
                again = false;
                // Liveness is recomputed each pass, since replaced operators can change which
                // instructions are live.
                live = program.live_flags();
                for (std::size_t i = 0; i < n; ++i) {
                    if (!live[i] || examined[i]) continue;
                    examined[i] = 1;
                    again = true;
                    if (examine(i) == Next::restart) {
                        restart = true;
                        break;
                    }
                }
            }
            if (!restart) return;
            // Once the restarts are used up, expansion is switched off, so the next scan cannot
            // restart and run() returns.
            if (restarts_left-- == 0) expand_powers = false;
        }
    }
};

}  // namespace

bool repair_program(math::Bytecode& program, std::size_t k, kel::Rand48& rng, const Settings& settings) {
    Repair repair(program, rng, settings, k);
    repair.run();
    // Reports whether any instruction field or the program itself was altered.
    return repair.changed;
}

}  // namespace evo
