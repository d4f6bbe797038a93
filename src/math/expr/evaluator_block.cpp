#include "math/expr/evaluator_block.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "math/expr/evaluator.hpp"
#include "math/expr/evaluator_lanes.hpp"

namespace math {
namespace eval_detail {
namespace {

constexpr std::size_t quantum = kernel::block_quantum;
template <class T>
constexpr std::size_t block_rows =
    std::is_same_v<T, double> ? Block_evaluator::block_rows_double : Block_evaluator::block_rows_single;
static_assert(block_rows<double> % quantum == 0 && block_rows<float> % quantum == 0, "blocks are whole vectors");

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

/// Columns xs[0..count) at the block's rows: each into buffers[j], or, for a
/// range of doubles wholly inside the column, read in place; values[j] is
/// where column j's values are. Rows outside the data read NaN. A list of
/// rows is walked once for all the columns.
template <class T>
void gather(const Data_set& data, const std::int32_t* xs, std::size_t count, T* const* buffers, const T** values,
            const Block_rows& b) {
    if (b.span.is_range()) {
        const Data_series* series = series_at(data, b.span.range_series());
        const std::int64_t first = std::int64_t(b.span.range_first()) + std::int64_t(b.base);
        for (std::size_t j = 0; j < count; ++j) {
            const Data_column* c = column_at(series, xs[j]);
            T* buffer = buffers[j];
            values[j] = buffer;
            if (c && first >= 0 && first + std::int64_t(b.lanes) <= c->size()) {
                const double* in = c->data() + first;
                if constexpr (std::is_same_v<T, double>) values[j] = in;
                else kernel::convert_block(in, buffer, b.lanes);
                continue;
            }
            for (std::size_t i = 0; i < b.count; ++i) buffer[i] = read<T>(c, first + std::int64_t(i));
            pad(buffer, b);
        }
        return;
    }
    // A list: for each run of rows in one series, the columns' extents are
    // looked up once.
    constexpr std::size_t at_once = 16;
    const Row_ref* rows = b.span.list_rows() + b.base;
    for (std::size_t j0 = 0; j0 < count; j0 += at_once) {
        const std::size_t m = std::min(at_once, count - j0);
        const double* column[at_once];
        std::int64_t length[at_once];
        for (std::size_t i = 0; i < b.count; ++i) {
            if (i == 0 || rows[i].series != rows[i - 1].series) {
                const Data_series* series = series_at(data, rows[i].series);
                for (std::size_t j = 0; j < m; ++j) {
                    const Data_column* c = column_at(series, xs[j0 + j]);
                    column[j] = c ? c->data() : nullptr;
                    length[j] = c ? c->size() : 0;
                }
            }
            const std::int64_t row = rows[i].row;
            for (std::size_t j = 0; j < m; ++j)
                buffers[j0 + j][i] = row >= 0 && row < length[j] ? static_cast<T>(column[j][row]) : kernel::nan<T>();
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        pad(buffers[j], b);
        values[j] = buffers[j];
    }
}

// ---- Programs -------------------------------------------------------------------

/// How a program instruction runs over a block.
enum class Step_kind : std::uint8_t { leaf, variable, raw_history, kernel };

/// How a program runs an operator, and how many arguments it reads.
struct Op_info {
    Step_kind kind;
    std::uint8_t arity;  // min(min_args, 3)
};

constexpr Op_info op_info_of(int id) {
    if (id == op::variable) return {Step_kind::variable, 0};
    if (op::is_raw_history_op(id)) return {Step_kind::raw_history, 0};
    const int n = op::min_args(id) < 3 ? op::min_args(id) : 3;
    // Constants, integers and every operator without arguments (NaN ones
    // and unknown ids included): one value for every row.
    return {n == 0 ? Step_kind::leaf : Step_kind::kernel, std::uint8_t(n)};
}

template <std::size_t... Id>
constexpr std::array<Op_info, op::op_count + 1> make_op_infos(std::index_sequence<Id...>) {
    return {op_info_of(int(Id))..., op_info_of(-1)};
}
constexpr std::array<Op_info, op::op_count + 1> op_infos = make_op_infos(std::make_index_sequence<op::op_count>());

inline const Op_info& info(op::OP_ID id) { return op_infos[kernel::block_kernel_index(id)]; }

/// What one call runs of a program: the instructions live for one output,
/// in order. Register i gets slot i (a block of values) unless it is a
/// variable, which reads its argument's values in place.
///
/// (Sharing slots between registers whose last reader has passed made no
/// measurable difference at these block sizes, and planning it cost more than
/// it saved on short calls.)
struct Program_plan {
    const RegisterOp* ops = nullptr;
    std::vector<std::int32_t> order;  // the first `count` are this call's
    std::size_t count = 0;
    std::int32_t output = -1;  // register of the result; -1: the result is NaN

    std::size_t registers() const { return std::size_t(output + 1); }
    const std::int32_t* begin() const { return order.data(); }
    const std::int32_t* end() const { return order.data() + count; }

    /// Plans `program` for instruction `out` (the last one for -1). The
    /// scratch vector only grows.
    void build(const Bytecode& program, std::ptrdiff_t out, std::vector<std::uint8_t>& live) {
        count = 0;
        output = -1;
        ops = program.ops.data();
        const std::size_t n = program.ops.size();
        if (out == -1) out = std::ptrdiff_t(n) - 1;
        if (n == 0 || out < 0 || std::size_t(out) >= n) return;
        const std::size_t o = std::size_t(out);
        // As the program's own live flags, from `o` instead of the end.
        live.assign(o + 1, 0);
        live[o] = 1;
        for (std::size_t i = o + 1; i-- > 0;) {
            if (!live[i]) continue;
            const Op_info& in = info(ops[i].op.id);
            for (int k = 0; k < in.arity; ++k) {
                const std::int32_t r = ops[i].r[k];
                if (std::uint32_t(r) < i) live[std::size_t(r)] = 1;
            }
        }
        if (order.size() < o + 1) order.resize(o + 1);
        for (std::size_t i = 0; i <= o; ++i)
            if (live[i]) order[count++] = std::int32_t(i);
        output = std::int32_t(o);
    }
};

/// Runs a planned program over one block. `slots` holds one block per
/// register (`stride` values apart), `regs` one pointer per register,
/// `var(j, op)` the values the variable at position j of the plan reads,
/// `nan_block` a block of NaN. Returns the output's values.
template <class T, class Var>
const T* run(const Program_plan& plan, T* slots, std::size_t stride, const T** regs, const T* nan_block, Var&& var,
             const Block_rows& b, const Data_set& data, const Context& context) {
    if (plan.output < 0) return nan_block;
    const kernel::Block_kernel<T>* kernels = kernel::block_kernels<T>();
    for (std::size_t j = 0; j < plan.count; ++j) {
        const std::int32_t i = plan.order[j];
        const RegisterOp& ins = plan.ops[i];
        const Op_info& in = info(ins.op.id);
        T* out = slots + std::size_t(i) * stride;
        switch (in.kind) {
        case Step_kind::leaf: regs[i] = out; break;  // filled once per call
        case Step_kind::variable: regs[i] = var(j, ins.op); break;
        case Step_kind::raw_history: {
            std::int32_t last_series = -1;
            const Data_series* series = nullptr;
            for (std::size_t r = 0; r < b.count; ++r) {
                const Row_ref at = b.at(r);
                if (r == 0 || at.series != last_series) {
                    last_series = at.series;
                    series = series_at(data, at.series);
                }
                raw_history_lanes<T, 1>(ins.op, series, &at.row, 0, context, out + r);
            }
            pad(out, b);
            regs[i] = out;
            break;
        }
        case Step_kind::kernel: {
            // An argument register that names no earlier instruction reads
            // NaN; arguments the operator does not take repeat the first.
            auto arg = [&](int k) { return std::uint32_t(ins.r[k]) < std::uint32_t(i) ? regs[ins.r[k]] : nan_block; };
            const T* a = arg(0);
            const T* x = in.arity > 1 ? arg(1) : a;
            const T* y = in.arity > 2 ? arg(2) : a;
            kernels[kernel::block_kernel_index(ins.op.id)](ins.op, a, x, y, out, b.lanes);
            regs[i] = out;
            break;
        }
        }
    }
    return regs[plan.output];
}

/// Fills the slots of the plan's leaves (once per call: nothing else
/// writes them).
template <class T>
void fill_leaves(const Program_plan& plan, T* slots, std::size_t stride) {
    const T none = kernel::nan<T>();
    for (std::int32_t i : plan) {
        const Op& op = plan.ops[i].op;
        if (info(op.id).kind == Step_kind::leaf)
            fill(slots + std::size_t(i) * stride, kernel::apply<T>(op, none, none, none), stride);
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
    // The column node of each variable index below the table's size, or -1.
    static constexpr std::int32_t column_table_limit = 4096;
    std::vector<std::int32_t> column_node;

    void clear() {
        nodes.clear();
        call_args.clear();
        outputs.clear();
        std::fill(column_node.begin(), column_node.end(), -1);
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
            // One node per column, so it is gathered once per block (a
            // column beyond the table, which no data has, gets a node per read).
            n.kind = Node_kind::column;
            const std::int32_t x = e.op.x_index;
            if (x < 0 || x >= column_table_limit) return add(n);
            if (std::size_t(x) >= column_node.size()) column_node.resize(std::size_t(x) + 1, -1);
            if (column_node[std::size_t(x)] < 0) column_node[std::size_t(x)] = add(n);
            return column_node[std::size_t(x)];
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
    std::vector<std::uint8_t> needed;
    // The columns a call reads: their ids, nodes, buffers and current values.
    std::vector<std::int32_t> columns;
    std::vector<std::int32_t> column_nodes;
    std::vector<T*> column_buffers;
    std::vector<const T*> column_values;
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
                plans[plan_count].build((*programs)[std::size_t(f)], -1, live);
                p = std::int32_t(plan_count++);
            }
            node_plan[i] = p;
            const Program_plan& pp = plans[std::size_t(p)];
            for (std::int32_t j : pp) {
                const Op& op = pp.ops[j].op;
                if (op.id == op::variable && op.x_index >= 0 && op.x_index < n.call_arg_count)
                    w.needed[std::size_t(plan.call_args[std::size_t(n.first_call_arg + op.x_index)])] = 1;
            }
        }
    }

    // Slots: a NaN block, one per node, then each program's own.
    std::size_t slots = 1 + node_count;
    plan_slot_base.resize(plan_count);
    for (std::size_t p = 0; p < plan_count; ++p) {
        plan_slot_base[p] = std::int32_t(slots);
        slots += plans[p].registers();
    }
    // Each slot holds one block; a call shorter than a block needs less.
    const std::size_t total = rows.size();
    const std::size_t stride = padded(std::min(total, block_rows<T>));
    T* base = w.arena.reserve(slots * stride);
    T* nan_block = base;
    auto node_buffer = [&](std::size_t i) { return base + (1 + i) * stride; };
    auto plan_slots = [&](std::size_t p) { return base + std::size_t(plan_slot_base[p]) * stride; };
    fill(nan_block, kernel::nan<T>(), stride);
    for (std::size_t p = 0; p < plan_count; ++p) fill_leaves(plans[p], plan_slots(p), stride);
    w.node_values.assign(node_count, nan_block);
    std::size_t longest = 0;
    for (std::size_t p = 0; p < plan_count; ++p) longest = std::max(longest, plans[p].registers());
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
        fill(node_buffer(i), v, stride);
        w.node_values[i] = node_buffer(i);
    }

    // The columns read, gathered together at the start of each block.
    w.columns.clear();
    w.column_nodes.clear();
    w.column_buffers.clear();
    for (std::size_t i = 0; i < node_count; ++i) {
        if (!w.needed[i] || plan.nodes[i].kind != Node_kind::column) continue;
        w.columns.push_back(plan.nodes[i].expr->op.x_index);
        w.column_nodes.push_back(std::int32_t(i));
        w.column_buffers.push_back(node_buffer(i));
    }
    w.column_values.resize(w.columns.size());

    for (std::size_t start = 0; start < total; start += block_rows<T>) {
        Block_rows b{rows, start, std::min(block_rows<T>, total - start), 0};
        b.lanes = padded(b.count);
        gather<T>(data, w.columns.data(), w.columns.size(), w.column_buffers.data(), w.column_values.data(), b);
        for (std::size_t j = 0; j < w.columns.size(); ++j)
            w.node_values[std::size_t(w.column_nodes[j])] = w.column_values[j];
        for (std::size_t i = 0; i < node_count; ++i) {
            if (!w.needed[i]) continue;
            const Node& n = plan.nodes[i];
            T* out = node_buffer(i);
            switch (n.kind) {
            case Node_kind::nan:
            case Node_kind::leaf:
            case Node_kind::row_constant:
            case Node_kind::column: break;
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
                auto var = [&](std::size_t, const Op& op) -> const T* {
                    const std::int32_t k = op.x_index;
                    if (k < 0 || k >= n.call_arg_count) return nan_block;
                    return w.node_values[std::size_t(plan.call_args[std::size_t(n.first_call_arg + k)])];
                };
                const T* v = run<T>(plans[std::size_t(p)], plan_slots(std::size_t(p)), stride, w.regs.data(),
                                    nan_block, var, b, data, fctx);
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
    plan.build(program, output, live);

    // The distinct columns the program reads, each gathered once per block.
    column_ids.clear();
    step_column.assign(plan.count, -1);
    for (std::size_t j = 0; j < plan.count; ++j) {
        const Op& op = plan.ops[plan.order[j]].op;
        if (op.id != op::variable) continue;
        auto it = std::find(column_ids.begin(), column_ids.end(), op.x_index);
        step_column[j] = std::int32_t(it - column_ids.begin());
        if (it == column_ids.end()) column_ids.push_back(op.x_index);
    }
    // Slots: a NaN block, the columns, the program's.
    const std::size_t columns = column_ids.size();
    const std::size_t total = rows.size();
    const std::size_t stride = padded(std::min(total, block_rows<T>));
    T* base = w.arena.reserve((1 + columns + plan.registers()) * stride);
    T* nan_block = base;
    T* column_buffers = base + stride;
    T* slots = column_buffers + columns * stride;
    fill(nan_block, kernel::nan<T>(), stride);
    fill_leaves(plan, slots, stride);
    w.regs.resize(std::max<std::size_t>(plan.registers(), 1));
    w.column_values.resize(columns);
    w.column_buffers.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) w.column_buffers[c] = column_buffers + c * stride;

    for (std::size_t start = 0; start < total; start += block_rows<T>) {
        Block_rows b{rows, start, std::min(block_rows<T>, total - start), 0};
        b.lanes = padded(b.count);
        gather<T>(data, column_ids.data(), columns, w.column_buffers.data(), w.column_values.data(), b);
        auto var = [&](std::size_t j, const Op&) -> const T* { return w.column_values[std::size_t(step_column[j])]; };
        const T* v = run<T>(plan, slots, stride, w.regs.data(), nan_block, var, b, data, context);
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
