#include "math/expr/evaluator_block.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "math/expr/evaluator.hpp"
#include "math/expr/evaluator_lanes.hpp"

namespace math {
namespace eval_detail {
namespace {

constexpr std::size_t block_rows = Block_evaluator::block_rows;
constexpr std::size_t quantum = kernel::block_quantum;
static_assert(block_rows % quantum == 0, "blocks are whole vectors");

inline std::size_t padded(std::size_t n) { return (n + quantum - 1) / quantum * quantum; }

/// 64-byte aligned storage that only grows; its contents do not survive growth.
template <class T>
class Arena {
public:
    T* reserve(std::size_t count) {
        if (count > capacity_) {
            storage_.reset(static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t(64))));
            capacity_ = count;
        }
        return storage_.get();
    }

private:
    struct Release {
        void operator()(T* p) const { ::operator delete[](p, std::align_val_t(64)); }
    };
    std::unique_ptr<T, Release> storage_;
    std::size_t capacity_ = 0;
};

/// The rows of the current block: rows base .. base + count - 1 of the span,
/// and `lanes` (count rounded up to whole vectors) values computed for them.
struct Block_rows {
    const Row_span& span;
    std::size_t base = 0;
    std::size_t count = 0;
    std::size_t lanes = 0;

    Row_ref at(std::size_t i) const { return span[base + i]; }
};

/// Copies the last real lane into the padding lanes.
template <class T>
inline void pad(T* out, const Block_rows& b) {
    for (std::size_t i = b.count; i < b.lanes; ++i) out[i] = out[b.count - 1];
}

template <class T>
inline void fill(T* out, T v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = v;
}

/// Column x at the block's rows. A range of doubles wholly inside the column
/// is read in place; anything else is gathered (NaN outside the data) into
/// `buffer`.
template <class T>
const T* gather(const Data_set& data, std::int64_t x, const Block_rows& b, T* buffer) {
    if (b.span.is_range()) {
        const Data_column* c = column_at(series_at(data, b.span.range_series()), x);
        const std::int64_t first = std::int64_t(b.span.range_first()) + std::int64_t(b.base);
        if (c && first >= 0 && first + std::int64_t(b.lanes) <= c->size()) {
            const double* values = c->data() + first;
            if constexpr (std::is_same_v<T, double>) {
                return values;
            } else {
                kernel::convert_block(values, buffer, b.lanes);
                return buffer;
            }
        }
        for (std::size_t i = 0; i < b.count; ++i) buffer[i] = read<T>(c, first + std::int64_t(i));
    } else {
        const Row_ref* rows = b.span.list_rows() + b.base;
        std::int32_t last_series = -1;
        const Data_column* c = nullptr;
        for (std::size_t i = 0; i < b.count; ++i) {
            if (i == 0 || rows[i].series != last_series) {
                last_series = rows[i].series;
                c = column_at(series_at(data, last_series), x);
            }
            buffer[i] = read<T>(c, rows[i].row);
        }
    }
    pad(buffer, b);
    return buffer;
}

// ---- Programs -------------------------------------------------------------------

enum class Step_kind : std::uint8_t { leaf, variable, raw_history, kernel };

/// One live instruction of a planned program.
struct Step {
    Step_kind kind = Step_kind::kernel;
    std::int32_t reg = 0;              // the instruction's index
    const Op* op = nullptr;
    std::int32_t in[3] = {-1, -1, -1};  // argument registers; -1 reads NaN
    std::int32_t slot = -1;            // where its values go (not for variables)
    std::int32_t var = -1;             // variables: what the caller binds (see run)
};

/// What one call runs of a program: its live instructions for one output,
/// each computed register in a slot of its own while it is still to be read.
struct Program_plan {
    std::vector<Step> steps;
    std::int32_t output = -1;  // register of the result; -1: the result is NaN
    std::int32_t slots = 0;    // slots used, leaves first
    std::int32_t leaf_slots = 0;

    /// Plans `program` for instruction `out` (the last one when negative).
    /// Leaves get slots of their own (filled once per call); every other
    /// computed register takes a slot freed by a register read for the last
    /// time, so a long program needs few slots.
    void build(const Bytecode& program, std::ptrdiff_t out, std::vector<std::uint8_t>& live,
               std::vector<std::int32_t>& last_use, std::vector<std::int32_t>& free_slots) {
        steps.clear();
        output = -1;
        slots = leaf_slots = 0;
        const std::size_t n = program.ops.size();
        if (out == -1) out = std::ptrdiff_t(n) - 1;
        if (n == 0 || out < 0 || std::size_t(out) >= n) return;
        const std::size_t o = std::size_t(out);
        const RegisterOp* ops = program.ops.data();
        auto valid = [&](std::size_t i, int k) -> std::int32_t {
            const std::int32_t r = ops[i].r[k];
            return r >= 0 && std::size_t(r) < i ? r : -1;
        };
        // Live instructions: as the program's own flags, from `o` instead of the end.
        live.assign(o + 1, 0);
        live[o] = 1;
        for (std::size_t i = o + 1; i-- > 0;) {
            if (!live[i]) continue;
            for (int k = 0; k < ops[i].arg_count(); ++k)
                if (const std::int32_t r = valid(i, k); r >= 0) live[std::size_t(r)] = 1;
        }
        last_use.assign(o + 1, -1);
        for (std::size_t i = 0; i <= o; ++i) {
            if (!live[i]) continue;
            const op::OP_ID id = ops[i].op.id;
            if (id == op::variable || op::is_raw_history_op(id) || op::min_args(id) == 0) continue;
            for (int k = 0; k < ops[i].arg_count(); ++k)
                if (const std::int32_t r = valid(i, k); r >= 0) last_use[std::size_t(r)] = std::int32_t(i);
        }
        last_use[o] = std::numeric_limits<std::int32_t>::max();
        for (std::size_t i = 0; i <= o; ++i)
            if (live[i] && op::min_args(ops[i].op.id) == 0 && ops[i].op.id != op::variable &&
                !op::is_raw_history_op(ops[i].op.id))
                ++leaf_slots;
        slots = leaf_slots;
        std::int32_t next_leaf = 0;
        free_slots.clear();
        for (std::size_t i = 0; i <= o; ++i) {
            if (!live[i]) continue;
            Step s;
            s.reg = std::int32_t(i);
            s.op = &ops[i].op;
            const op::OP_ID id = ops[i].op.id;
            if (id == op::variable) {
                s.kind = Step_kind::variable;
                s.var = ops[i].op.x_index;
            } else if (op::is_raw_history_op(id)) {
                s.kind = Step_kind::raw_history;
            } else if (op::min_args(id) == 0) {
                // Constants, integers and every operator without arguments
                // (NaN ones included): one value for every row.
                s.kind = Step_kind::leaf;
                s.slot = next_leaf++;
            } else {
                s.kind = Step_kind::kernel;
                const int used = ops[i].arg_count();
                for (int k = 0; k < used; ++k) s.in[k] = valid(i, k);
            }
            if (s.kind == Step_kind::kernel || s.kind == Step_kind::raw_history) {
                if (free_slots.empty()) {
                    s.slot = slots++;
                } else {
                    s.slot = free_slots.back();
                    free_slots.pop_back();
                }
                // Arguments read here for the last time give their slots back,
                // after the result has one: a result never overwrites an argument.
                for (int k = 0; k < 3; ++k) {
                    const std::int32_t r = s.in[k];
                    if (r < 0 || last_use[std::size_t(r)] != s.reg) continue;
                    bool again = false;  // the same register twice frees once
                    for (int j = 0; j < k; ++j) again = again || s.in[j] == r;
                    if (again) continue;
                    const Step* owner = find(r);
                    if (owner && owner->slot >= 0 && owner->kind != Step_kind::leaf) free_slots.push_back(owner->slot);
                }
            }
            steps.push_back(s);
        }
        output = std::int32_t(o);
    }

    /// The step that computes register r (steps are in register order).
    const Step* find(std::int32_t r) const {
        auto it = std::lower_bound(steps.begin(), steps.end(), r, [](const Step& s, std::int32_t v) { return s.reg < v; });
        return it != steps.end() && it->reg == r ? &*it : nullptr;
    }
};

/// Runs a planned program over one block. `slots` holds the plan's slots,
/// `regs` one pointer per register (at least output + 1), `var(step)` the
/// values a variable step reads, `nan_block` a block of NaN. Returns the
/// output's values.
template <class T, class Var>
const T* run(const Program_plan& plan, T* slots, const T** regs, const T* nan_block, Var&& var,
             const Block_rows& b, const Data_set& data, const Context& context) {
    if (plan.output < 0) return nan_block;
    for (const Step& s : plan.steps) {
        T* out = slots + std::size_t(s.slot) * block_rows;
        switch (s.kind) {
        case Step_kind::leaf: regs[s.reg] = out; break;  // filled once per call
        case Step_kind::variable: regs[s.reg] = var(s); break;
        case Step_kind::raw_history: {
            std::int32_t last_series = -1;
            const Data_series* series = nullptr;
            for (std::size_t i = 0; i < b.count; ++i) {
                const Row_ref r = b.at(i);
                if (i == 0 || r.series != last_series) {
                    last_series = r.series;
                    series = series_at(data, r.series);
                }
                raw_history_lanes<T, 1>(*s.op, series, &r.row, 0, context, out + i);
            }
            pad(out, b);
            regs[s.reg] = out;
            break;
        }
        case Step_kind::kernel: {
            const T* a = s.in[0] >= 0 ? regs[s.in[0]] : nan_block;
            const T* x = s.in[1] >= 0 ? regs[s.in[1]] : (op::min_args(s.op->id) > 1 ? nan_block : a);
            const T* y = s.in[2] >= 0 ? regs[s.in[2]] : (op::min_args(s.op->id) > 2 ? nan_block : a);
            kernel::apply_block(*s.op, a, x, y, out, b.lanes);
            regs[s.reg] = out;
            break;
        }
        }
    }
    return regs[plan.output];
}

/// Fills the plan's leaf slots (once per call; they are never reused).
template <class T>
void fill_leaves(const Program_plan& plan, T* slots) {
    for (const Step& s : plan.steps) {
        if (s.kind != Step_kind::leaf) continue;
        const T none = kernel::nan<T>();
        fill(slots + std::size_t(s.slot) * block_rows, kernel::apply<T>(*s.op, none, none, none), block_rows);
    }
}

// ---- Trees ---------------------------------------------------------------------

enum class Node_kind : std::uint8_t {
    nan,           // NaN at every row
    leaf,          // a kernel operator without arguments: one value for every row
    column,        // a variable: its data column at the rows
    raw_history,   // a raw-variable history node, read pointwise row by row
    kernel,        // a kernel operator over its argument nodes
    function,      // f_: a program over its argument nodes
    row_constant,  // whole-data statistic, N, structural operator: one value per call
    per_row,       // any other operator: the one-row tree evaluator, row by row
};

struct Node {
    Node_kind kind = Node_kind::nan;
    const Expression* expr = nullptr;  // its operator (and, row by row, its subtree)
    std::int32_t arg[3] = {-1, -1, -1};
    std::int32_t first_call_arg = 0;  // function: its arguments in Tree_plan::call_args
    std::int32_t call_arg_count = 0;
};

/// A tree flattened so that every node comes after its arguments.
struct Tree_plan {
    std::vector<Node> nodes;
    std::vector<std::int32_t> call_args;
    std::vector<std::int32_t> outputs;

    void clear() {
        nodes.clear();
        call_args.clear();
        outputs.clear();
    }

    std::int32_t add(const Node& n) {
        nodes.push_back(n);
        return std::int32_t(nodes.size() - 1);
    }

    /// The node for e, with the tree evaluator's rules at offset 0.
    std::int32_t build(const Expression& e) {
        Node n;
        n.expr = &e;
        const op::OP_ID id = e.op.id;
        if (id == op::f_) {
            // The arguments' places are taken first: building them appends
            // the arguments of nested calls after them.
            const std::size_t count = e.args.size();
            n.kind = Node_kind::function;
            n.first_call_arg = std::int32_t(call_args.size());
            n.call_arg_count = std::int32_t(count);
            call_args.resize(call_args.size() + count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::int32_t a = build(e.args[k]);
                call_args[std::size_t(n.first_call_arg) + k] = a;
            }
            return add(n);
        }
        if (!op::is_kernel_op(id)) {
            if ((id >= op::variables && id <= op::contains_op) || (id >= op::mean && id <= op::sum) || id == op::N)
                n.kind = Node_kind::row_constant;
            else if (op::is_expr_history_op(id) || id == op::occurrences || id == op::density)
                n.kind = Node_kind::per_row;
            else
                n.kind = Node_kind::nan;  // D, unknown ids
            return add(n);
        }
        if (id == op::variable) {
            // One node per column: it is gathered once per block.
            for (std::size_t i = 0; i < nodes.size(); ++i)
                if (nodes[i].kind == Node_kind::column && nodes[i].expr->op.x_index == e.op.x_index)
                    return std::int32_t(i);
            n.kind = Node_kind::column;
            return add(n);
        }
        if (op::is_raw_history_op(id)) {
            n.kind = Node_kind::raw_history;
            return add(n);
        }
        const int arity = op::min_args(id);
        const std::size_t count = e.args.size();
        if (count < std::size_t(arity) || arity > 3) return add(n);  // NaN
        if (arity == 0) {
            n.kind = Node_kind::leaf;  // surplus arguments are not read
            return add(n);
        }
        // The first application takes the first two arguments (three for a
        // three-argument operator); each further argument folds in from the
        // left, a three-argument operator getting NaN as its third.
        n.kind = Node_kind::kernel;
        n.arg[0] = build(e.args[0]);
        n.arg[1] = arity > 1 ? build(e.args[1]) : n.arg[0];
        n.arg[2] = arity > 2 ? build(e.args[2]) : n.arg[0];
        std::int32_t value = add(n);
        for (std::size_t j = arity > 2 ? 3 : 2; j < count; ++j) {
            Node fold;
            fold.kind = Node_kind::kernel;
            fold.expr = &e;
            fold.arg[0] = value;
            fold.arg[1] = arity > 1 ? build(e.args[j]) : value;
            fold.arg[2] = arity > 2 ? -1 : value;
            value = add(fold);
        }
        return value;
    }
};

/// Scratch memory of one precision.
template <class T>
struct Workspace {
    Arena<T> arena;
    std::vector<const T*> node_values;
    std::vector<const T*> regs;
    std::vector<const T*> column_values;
    std::vector<std::uint8_t> needed;
};

}  // namespace
}  // namespace eval_detail

// ---- The evaluator ------------------------------------------------------------------

using namespace eval_detail;

struct Block_evaluator::Impl {
    Expression target;
    Tree_plan target_plan;
    Tree_plan scratch_plan;

    // Per call: one plan per program some f_ node calls, by program index.
    std::vector<Program_plan> plans;
    std::vector<std::int32_t> plan_of_program;  // index into plans, or -1
    std::vector<std::int32_t> plan_slot_base;   // first slot of each plan
    std::vector<std::int32_t> node_plan;        // per node: plan index, or -1
    // Program-only calls: the distinct columns the program reads.
    std::vector<std::int32_t> column_ids;
    std::vector<std::int32_t> step_column;

    std::vector<std::uint8_t> live;
    std::vector<std::int32_t> last_use;
    std::vector<std::int32_t> free_slots;

    Workspace<double> wd;
    Workspace<float> wf;

    template <class T>
    Workspace<T>& workspace() {
        if constexpr (std::is_same_v<T, double>) return wd;
        else return wf;
    }

    template <class T>
    void run_tree(const Tree_plan& plan, const std::vector<Bytecode>* programs, const Data_set& data,
                  const Row_span& rows, const Context& context, T* const* outputs);

    template <class T>
    void run_program(const Bytecode& program, const Data_set& data, const Row_span& rows, const Context& context,
                     T* out, std::ptrdiff_t output);
};

template <class T>
void Block_evaluator::Impl::run_tree(const Tree_plan& plan, const std::vector<Bytecode>* programs,
                                     const Data_set& data, const Row_span& rows, const Context& context,
                                     T* const* outputs) {
    if (rows.empty()) return;
    Workspace<T>& w = workspace<T>();
    const std::size_t node_count = plan.nodes.size();
    const Scope scope{data, context, programs};

    // Which nodes the wanted outputs need, and the plan of every program
    // a needed f_ node calls (arguments its program does not read are not
    // needed).
    w.needed.assign(node_count, 0);
    for (std::size_t k = 0; k < plan.outputs.size(); ++k)
        if (outputs[k]) w.needed[std::size_t(plan.outputs[k])] = 1;
    node_plan.assign(node_count, -1);
    plan_of_program.assign(programs ? programs->size() : 0, -1);
    std::size_t plan_count = 0;
    for (std::size_t i = node_count; i-- > 0;) {
        if (!w.needed[i]) continue;
        const Node& n = plan.nodes[i];
        if (n.kind == Node_kind::kernel) {
            for (std::int32_t a : n.arg)
                if (a >= 0) w.needed[std::size_t(a)] = 1;
        } else if (n.kind == Node_kind::function) {
            const std::int32_t f = n.expr->op.misc_index;
            if (!programs || f < 0 || std::size_t(f) >= programs->size() || f >= context.num_functions) continue;
            std::int32_t& p = plan_of_program[std::size_t(f)];
            if (p < 0) {
                if (plans.size() <= plan_count) plans.emplace_back();
                plans[plan_count].build((*programs)[std::size_t(f)], -1, live, last_use, free_slots);
                p = std::int32_t(plan_count++);
            }
            node_plan[i] = p;
            for (const Step& s : plans[std::size_t(p)].steps)
                if (s.kind == Step_kind::variable && s.var >= 0 && s.var < n.call_arg_count)
                    w.needed[std::size_t(plan.call_args[std::size_t(n.first_call_arg + s.var)])] = 1;
        }
    }

    // Slots: a NaN block, one per node, then each program's own.
    std::size_t slots = 1 + node_count;
    plan_slot_base.resize(plan_count);
    for (std::size_t p = 0; p < plan_count; ++p) {
        plan_slot_base[p] = std::int32_t(slots);
        slots += std::size_t(plans[p].slots);
    }
    T* base = w.arena.reserve(slots * block_rows);
    T* nan_block = base;
    auto node_buffer = [&](std::size_t i) { return base + (1 + i) * block_rows; };
    auto plan_slots = [&](std::size_t p) { return base + std::size_t(plan_slot_base[p]) * block_rows; };
    fill(nan_block, kernel::nan<T>(), block_rows);
    for (std::size_t p = 0; p < plan_count; ++p) fill_leaves(plans[p], plan_slots(p));
    w.node_values.assign(node_count, nan_block);
    std::size_t longest = 0;
    for (std::size_t p = 0; p < plan_count; ++p) longest = std::max(longest, std::size_t(plans[p].output + 1));
    w.regs.resize(std::max<std::size_t>(longest, 1));

    // Values that are the same at every row: once per call.
    const Row_ref first_row = rows[0];
    for (std::size_t i = 0; i < node_count; ++i) {
        if (!w.needed[i]) continue;
        const Node& n = plan.nodes[i];
        T v;
        if (n.kind == Node_kind::leaf) {
            const T none = kernel::nan<T>();
            v = kernel::apply<T>(n.expr->op, none, none, none);
        } else if (n.kind == Node_kind::row_constant) {
            v = eval_tree_row<T>(*n.expr, scope, first_row.series, first_row.row);
        } else {
            continue;
        }
        fill(node_buffer(i), v, block_rows);
        w.node_values[i] = node_buffer(i);
    }

    const std::size_t total = rows.size();
    for (std::size_t start = 0; start < total; start += block_rows) {
        Block_rows b{rows, start, std::min(block_rows, total - start), 0};
        b.lanes = padded(b.count);
        for (std::size_t i = 0; i < node_count; ++i) {
            if (!w.needed[i]) continue;
            const Node& n = plan.nodes[i];
            T* out = node_buffer(i);
            switch (n.kind) {
            case Node_kind::nan:
            case Node_kind::leaf:
            case Node_kind::row_constant: break;
            case Node_kind::column: w.node_values[i] = gather<T>(data, n.expr->op.x_index, b, out); break;
            case Node_kind::raw_history:
            case Node_kind::per_row: {
                std::int32_t last_series = -1;
                const Data_series* series = nullptr;
                for (std::size_t r = 0; r < b.count; ++r) {
                    const Row_ref at = b.at(r);
                    if (n.kind == Node_kind::per_row) {
                        out[r] = eval_tree_row<T>(*n.expr, scope, at.series, at.row);
                        continue;
                    }
                    if (r == 0 || at.series != last_series) {
                        last_series = at.series;
                        series = series_at(data, at.series);
                    }
                    raw_history_lanes<T, 1>(n.expr->op, series, &at.row, 0, context, out + r);
                }
                pad(out, b);
                w.node_values[i] = out;
                break;
            }
            case Node_kind::kernel: {
                const T* a = w.node_values[std::size_t(n.arg[0])];
                const T* x = n.arg[1] >= 0 ? w.node_values[std::size_t(n.arg[1])] : nan_block;
                const T* y = n.arg[2] >= 0 ? w.node_values[std::size_t(n.arg[2])] : nan_block;
                kernel::apply_block(n.expr->op, a, x, y, out, b.lanes);
                w.node_values[i] = out;
                break;
            }
            case Node_kind::function: {
                const std::int32_t p = node_plan[i];
                if (p < 0) break;  // NaN
                const std::int32_t f = n.expr->op.misc_index;
                // Raw-variable reads inside the program use the function's context.
                const Context& fctx = std::size_t(f) < context.function_context.size()
                                          ? context.function_context[std::size_t(f)]
                                          : context;
                auto var = [&](const Step& s) -> const T* {
                    const std::int32_t k = s.var;
                    if (k < 0 || k >= n.call_arg_count) return nan_block;
                    return w.node_values[std::size_t(plan.call_args[std::size_t(n.first_call_arg + k)])];
                };
                const T* v = run<T>(plans[std::size_t(p)], plan_slots(std::size_t(p)), w.regs.data(), nan_block, var, b,
                                    data, fctx);
                // Another call of the same program in this block reuses its slots.
                std::memcpy(out, v, b.lanes * sizeof(T));
                w.node_values[i] = out;
                break;
            }
            }
        }
        for (std::size_t k = 0; k < plan.outputs.size(); ++k)
            if (outputs[k]) std::memcpy(outputs[k] + start, w.node_values[std::size_t(plan.outputs[k])], b.count * sizeof(T));
    }
}

template <class T>
void Block_evaluator::Impl::run_program(const Bytecode& program, const Data_set& data, const Row_span& rows,
                                        const Context& context, T* out, std::ptrdiff_t output) {
    if (rows.empty()) return;
    Workspace<T>& w = workspace<T>();
    if (plans.empty()) plans.emplace_back();
    Program_plan& plan = plans[0];
    plan.build(program, output, live, last_use, free_slots);

    // The distinct columns the program reads, each gathered once per block.
    column_ids.clear();
    step_column.assign(plan.steps.size(), -1);
    for (std::size_t s = 0; s < plan.steps.size(); ++s) {
        if (plan.steps[s].kind != Step_kind::variable) continue;
        const std::int32_t x = plan.steps[s].var;
        auto it = std::find(column_ids.begin(), column_ids.end(), x);
        step_column[s] = std::int32_t(it - column_ids.begin());
        if (it == column_ids.end()) column_ids.push_back(x);
    }
    // Slots: a NaN block, the columns, the program's.
    const std::size_t columns = column_ids.size();
    T* base = w.arena.reserve((1 + columns + std::size_t(plan.slots)) * block_rows);
    T* nan_block = base;
    T* column_buffers = base + block_rows;
    T* slots = column_buffers + columns * block_rows;
    fill(nan_block, kernel::nan<T>(), block_rows);
    fill_leaves(plan, slots);
    w.regs.resize(std::max<std::int32_t>(plan.output + 1, 1));
    w.column_values.resize(columns);

    const std::size_t total = rows.size();
    for (std::size_t start = 0; start < total; start += block_rows) {
        Block_rows b{rows, start, std::min(block_rows, total - start), 0};
        b.lanes = padded(b.count);
        for (std::size_t c = 0; c < columns; ++c)
            w.column_values[c] = gather<T>(data, column_ids[c], b, column_buffers + c * block_rows);
        auto var = [&](const Step& s) -> const T* {
            return w.column_values[std::size_t(step_column[std::size_t(&s - plan.steps.data())])];
        };
        const T* v = run<T>(plan, slots, w.regs.data(), nan_block, var, b, data, context);
        std::memcpy(out + start, v, b.count * sizeof(T));
    }
}

Block_evaluator::Block_evaluator() : impl_(std::make_unique<Impl>()) { set_target(make_constant(0)); }
Block_evaluator::~Block_evaluator() = default;
Block_evaluator::Block_evaluator(Block_evaluator&&) noexcept = default;
Block_evaluator& Block_evaluator::operator=(Block_evaluator&&) noexcept = default;

void Block_evaluator::set_target(const Expression& target) {
    impl_->target = target;
    Tree_plan& plan = impl_->target_plan;
    plan.clear();
    const Expression& t = impl_->target;
    if (t.op.id == op::equation_equal && t.args.size() >= 2) {
        for (const Expression& side : t.args) plan.outputs.push_back(plan.build(side));
    } else {
        plan.outputs.push_back(plan.build(t));
    }
}

const Expression& Block_evaluator::target() const { return impl_->target; }
std::size_t Block_evaluator::side_count() const { return impl_->target_plan.outputs.size(); }

void Block_evaluator::evaluate_sides(const std::vector<Bytecode>& programs, const Data_set& data,
                                     const Row_span& rows, const Context& context, double* const* sides) {
    impl_->run_tree<double>(impl_->target_plan, &programs, data, rows, context, sides);
}
void Block_evaluator::evaluate_sides(const std::vector<Bytecode>& programs, const Data_set& data,
                                     const Row_span& rows, const Context& context, float* const* sides) {
    impl_->run_tree<float>(impl_->target_plan, &programs, data, rows, context, sides);
}

void Block_evaluator::evaluate_tree(const Expression& e, const Data_set& data, const Row_span& rows,
                                    const Context& context, const std::vector<Bytecode>* programs, double* out) {
    Tree_plan& plan = impl_->scratch_plan;
    plan.clear();
    plan.outputs.push_back(plan.build(e));
    impl_->run_tree<double>(plan, programs, data, rows, context, &out);
}
void Block_evaluator::evaluate_tree(const Expression& e, const Data_set& data, const Row_span& rows,
                                    const Context& context, const std::vector<Bytecode>* programs, float* out) {
    Tree_plan& plan = impl_->scratch_plan;
    plan.clear();
    plan.outputs.push_back(plan.build(e));
    impl_->run_tree<float>(plan, programs, data, rows, context, &out);
}

void Block_evaluator::evaluate_program(const Bytecode& program, const Data_set& data, const Row_span& rows,
                                       const Context& context, double* out, std::ptrdiff_t output) {
    impl_->run_program<double>(program, data, rows, context, out, output);
}
void Block_evaluator::evaluate_program(const Bytecode& program, const Data_set& data, const Row_span& rows,
                                       const Context& context, float* out, std::ptrdiff_t output) {
    impl_->run_program<float>(program, data, rows, context, out, output);
}

Block_evaluator& thread_block_evaluator() {
    thread_local Block_evaluator evaluator;
    return evaluator;
}

}  // namespace math
