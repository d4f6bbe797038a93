#include "math/expr/evaluator_block.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator_fixture.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/kernels.hpp"
#include "math/expr/printer.hpp"

// Every allocation of this test program is counted, so a test can show that a
// block call allocates nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = std::size_t(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align + align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = std::size_t(a);
    return std::aligned_alloc(align, (n + align - 1) / align * align + align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace math {
namespace {

using namespace math::test;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/// Equal bits, or both NaN (NaN payloads are not part of any rule).
template <class T>
bool same_value(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/// Three series of 140, 45 and 7 rows over x, y, z, with NaN, infinities,
/// signed zeros, values beyond single precision and tiny ones mixed in.
Data_set wild_data(const std::string& hash) {
    const int lengths[] = {140, 45, 7};
    const double extremes[] = {nan_value, inf, -inf, 0.0, -0.0, 1e300, -1e300, 1e-300, 3e38, -5e38, 1e-45, 2, -1, 0.5};
    std::mt19937 gen(101);
    std::uniform_real_distribution<double> usual(-4, 4);
    Data_set d;
    d.series.resize(3);
    for (int s = 0; s < 3; ++s) {
        d.series[std::size_t(s)].x.resize(3, lengths[s]);
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < lengths[s]; ++r) {
                double v;
                const unsigned pick = gen() % 20;
                if (pick == 0) v = extremes[gen() % (sizeof extremes / sizeof extremes[0])];
                else if (pick < 4) v = double(int(gen() % 7) - 3);  // repeated values for equal and occurrences
                else v = usual(gen);
                d.series[std::size_t(s)].x.cols[std::size_t(c)][r] = v;
            }
    }
    d.hash = hash;
    return d;
}

/// Two unknown functions over three inputs, history depth 3.
Context wild_context() {
    Context c = small_context(3);
    c.num_functions = 2;
    c.function_context.resize(2, c.function_context[0]);
    c.set_history(3, 3);
    return c;
}

/// Random formulas over the whole catalogue: kernel operators, history
/// windows of both forms, statistics, structural operators, N, occurrences,
/// density and f_ calls, with nodes short of arguments and surplus ones.
class Tree_maker {
public:
    explicit Tree_maker(std::mt19937& gen) : gen_(gen) {}

    Expression make(int depth, bool cheap = false) {
        if (depth <= 0 || gen_() % 4 == 0) return leaf();
        const int roll = int(gen_() % 100);
        if (roll < 8 && !cheap) return call(depth);
        if (roll < 16 && !cheap) return window(depth);
        if (roll < 21 && !cheap) return statistic(depth);
        if (roll < 23 && !cheap) return structural(depth);
        op::OP_ID id;
        do {
            id = op::OP_ID(int(gen_() % 86) - 1);  // a few unknown ids too
        } while (op::is_valid(id) && !op::is_kernel_op(id));
        if (op::is_raw_history_op(id)) return raw(id);
        int count = op::min_args(id);
        const int twist = int(gen_() % 12);
        if (twist == 0 && count > 0) --count;     // short of arguments: NaN
        else if (twist == 1 && count > 0) count += 1 + int(gen_() % 2);  // surplus: a left fold
        std::vector<Expression> args;
        for (int k = 0; k < count; ++k) args.push_back(make(depth - 1, cheap));
        Op o(id);
        o.real = value();
        o.integer = int(gen_() % 7) - 3;
        return Expression(o, std::move(args));
    }

private:
    double value() {
        const double special[] = {0, -0.0, 1, -2.5, 0.1, 1e308, -1e-310, inf, nan_value, 3.5e38, 1e-40};
        if (gen_() % 6 == 0) return special[gen_() % (sizeof special / sizeof special[0])];
        return std::round(std::uniform_real_distribution<double>(-6, 6)(gen_) * 8) / 8;
    }

    Expression leaf() {
        switch (gen_() % 10) {
        case 0: return make_integer(int(gen_() % 9) - 4);
        case 1: return raw(op::OP_ID(std::vector<int>{45, 46, 72, 73, 74}[gen_() % 5]));
        case 2: return make_constant(value());
        case 3:
            if (gen_() % 4 == 0) return node(op::N);
            [[fallthrough]];
        default: return make_variable(gen_() % 10 ? std::int32_t(gen_() % 3) : 3);  // column 3 does not exist
        }
    }

    Expression raw(op::OP_ID id) {
        Op o(id);
        o.misc_index = std::int32_t(gen_() % 5) - 1;
        o.integer = std::int32_t(gen_() % 6) - 1;
        return Expression(o);
    }

    Expression call(int depth) {
        std::vector<Expression> args;
        const int count = int(gen_() % 5);
        for (int k = 0; k < count; ++k) args.push_back(make(depth - 1));
        return call_f(std::int32_t(gen_() % 3), std::move(args));  // f2 has no program
    }

    Expression window(int depth) {
        const op::OP_ID ids[] = {op::delay_expr, op::sma_expr, op::wma_expr, op::mma_expr, op::smm_expr};
        const std::int32_t windows[] = {0, 1, 2, 3, 4, 7, -3, 40, 3000000};
        const op::OP_ID id = ids[gen_() % 5];
        std::int32_t w = windows[gen_() % (sizeof windows / sizeof windows[0])];
        if (id == op::delay_expr) w = std::int32_t(gen_() % 9) - 3;
        std::vector<Expression> args;
        if (gen_() % 20) args.push_back(make(depth - 1, true));  // no window inside a window
        return history(id, std::move(args), w);
    }

    Expression statistic(int depth) {
        const op::OP_ID ids[] = {op::mean, op::std, op::median, op::iqr, op::iqm, op::sum, op::occurrences,
                                 op::density};
        const op::OP_ID id = ids[gen_() % 8];
        std::vector<Expression> args;
        const int count = id == op::density ? int(gen_() % 3) : 1;
        for (int k = 0; k < count; ++k) args.push_back(make(std::min(depth - 1, 2), true));
        return node(id, std::move(args));
    }

    Expression structural(int depth) {
        const op::OP_ID ids[] = {op::variables, op::constants, op::complexity, op::contains, op::contains_op};
        const op::OP_ID id = ids[gen_() % 5];
        std::vector<Expression> args;
        for (int k = 0; k < op::min_args(id); ++k) args.push_back(make(depth - 1, true));
        return node(id, std::move(args));
    }

    std::mt19937& gen_;
};

/// A random program over every kernel operator, with now and then an
/// operator programs cannot hold (NaN), a malformed register or a variable
/// beyond the call's arguments.
Bytecode wild_program(std::mt19937& gen) {
    Bytecode p = random_program(gen, 1 + int(gen() % 45), kernel_ops(true), 5);
    for (RegisterOp& ins : p.ops) {
        const unsigned roll = gen() % 60;
        if (roll == 0) ins.op.id = op::OP_ID(int(gen() % 90) - 3);
        else if (roll == 1) ins.r[gen() % 3] = std::uniform_int_distribution<std::int32_t>(INT32_MIN, INT32_MAX)(gen);
        if (op::is_raw_history_op(ins.op.id)) ins.op.integer = std::int32_t(gen() % 6) - 1;
        if (ins.op.id == op::constant && gen() % 8 == 0) ins.op.real = std::vector<double>{inf, -0.0, 1e300, nan_value, 4e38}[gen() % 5];
    }
    return p;
}

/// The rows of one check: a range (possibly starting before the series or
/// running past its end) or records of four rows in one series each.
struct Rows {
    std::vector<Row_ref> list;  // empty for a range
    Row_span span;
};

Rows random_rows(std::mt19937& gen, const Data_set& data, std::size_t count) {
    Rows r;
    const std::int32_t series = std::int32_t(gen() % 3);
    const std::int32_t length = data.series[std::size_t(series)].rows();
    if (gen() % 2) {
        const std::int32_t first = std::int32_t(gen() % std::uint32_t(length + 12)) - 8;
        r.span = Row_span::range(gen() % 25 ? series : 3, first, count);
        return r;
    }
    while (r.list.size() < count) {
        std::int32_t s = std::int32_t(gen() % 3);
        if (gen() % 30 == 0) s = gen() % 2 ? 3 : -1;  // no such series
        const std::int32_t len = s >= 0 && s < 3 ? data.series[std::size_t(s)].rows() : 5;
        for (int k = 0; k < 4 && r.list.size() < count; ++k)
            r.list.push_back(Row_ref{s, std::int32_t(gen() % std::uint32_t(len + 10)) - 6});
    }
    r.span = Row_span::list(r.list);
    return r;
}

long checked_values = 0, finite_values = 0;

/// Checks one tree (and the programs it calls) in every form against the
/// one-row (double) and quad (float) forms. Returns false on the first
/// difference, with a message.
::testing::AssertionResult agrees(Block_evaluator& ev, const Expression& e, const std::vector<Bytecode>& programs,
                                  const Data_set& data, const Rows& rows, const Context& ctx) {
    const std::size_t n = rows.span.size();
    std::vector<double> got(n, -7.0);
    std::vector<float> got_f(n, -7.0f);
    ev.evaluate_tree(e, data, rows.span, ctx, &programs, got.data());
    ev.evaluate_tree(e, data, rows.span, ctx, &programs, got_f.data());
    for (std::size_t i = 0; i < n; ++i) {
        const Row_ref r = rows.span[i];
        const double want = evaluate_tree(e, data, r.series, r.row, ctx, programs);
        ++checked_values;
        if (!std::isnan(want)) ++finite_values;
        if (!same_value(got[i], want))
            return ::testing::AssertionFailure() << "double row " << i << " (" << r.series << ", " << r.row
                                                 << "): block " << got[i] << ", one row " << want;
    }
    // The pair and quad forms take rows of one series: consecutive rows of
    // the same series are grouped (a range is one series; predictor records
    // are four rows of one series).
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const Row_ref a = rows.span[i], b = rows.span[i + 1];
        if (a.series != b.series) continue;
        const auto pair = evaluate_tree_pair(e, data, a.series, {a.row, b.row}, ctx, programs);
        if (!same_value(pair[0], got[i]) || !same_value(pair[1], got[i + 1]))
            return ::testing::AssertionFailure() << "pair at " << i << ": " << pair[0] << ", " << pair[1]
                                                 << " block " << got[i] << ", " << got[i + 1];
    }
    for (std::size_t i = 0; i < n; i += 4) {
        std::array<int, 4> lanes;
        bool one_series = true;
        for (std::size_t k = 0; k < 4; ++k) {
            const Row_ref r = rows.span[std::min(i + k, n - 1)];
            lanes[k] = r.row;
            one_series = one_series && r.series == rows.span[i].series;
        }
        if (!one_series) continue;
        const auto quad = evaluate_tree_quad(e, data, rows.span[i].series, lanes, ctx, programs);
        for (std::size_t k = 0; k < 4 && i + k < n; ++k)
            if (!same_value(quad[k], got_f[i + k]))
                return ::testing::AssertionFailure() << "single row " << i + k << " (" << rows.span[i + k].series << ", "
                                                     << rows.span[i + k].row << "): block " << got_f[i + k] << ", quad "
                                                     << quad[k];
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult program_agrees(Block_evaluator& ev, const Bytecode& p, const Data_set& data,
                                          const Rows& rows, const Context& ctx, std::ptrdiff_t output) {
    const std::size_t n = rows.span.size();
    std::vector<double> got(n, -7.0);
    std::vector<float> got_f(n, -7.0f);
    ev.evaluate_program(p, data, rows.span, ctx, got.data(), output);
    ev.evaluate_program(p, data, rows.span, ctx, got_f.data(), output);
    // The one-row forms see the program cut after the output instruction.
    const Bytecode cut(std::vector<RegisterOp>(p.ops.begin(), p.ops.begin() + (output < 0 ? std::ptrdiff_t(p.size()) : output + 1)));
    for (std::size_t i = 0; i < n; ++i) {
        const Row_ref r = rows.span[i];
        const double want = evaluate_program(cut, data, r.series, r.row, ctx);
        if (!same_value(got[i], want))
            return ::testing::AssertionFailure() << "program double row " << i << ": block " << got[i] << ", one row " << want;
        const std::array<int, 4> lanes = {r.row, r.row, r.row, r.row};
        const float q = evaluate_program_quad(cut, data, r.series, lanes, ctx)[0];
        if (!same_value(q, got_f[i]))
            return ::testing::AssertionFailure() << "program single row " << i << ": block " << got_f[i] << ", quad " << q;
    }
    return ::testing::AssertionSuccess();
}

/// The row counts of the checks: around a vector, around a block of either
/// precision, several blocks.
constexpr std::size_t row_counts[] = {1, 3, 4, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300};

void agreement_rounds(int rounds, const std::string& hash, unsigned seed) {
    const Data_set data = wild_data(hash);
    const Context ctx = wild_context();
    std::mt19937 gen(seed);
    Tree_maker maker(gen);
    Block_evaluator ev;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<Bytecode> programs = {wild_program(gen), wild_program(gen)};
        const Rows rows = random_rows(gen, data, row_counts[std::size_t(round) % (sizeof row_counts / sizeof row_counts[0])]);
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The fitness shape, prepared once: y = f0(x, y, z) with random calls.
        const Expression target = round % 3 == 0
                                      ? Expression(Op(op::equation_equal),
                                                   {maker.make(2), call_f(0, {x(), y(), maker.make(2), z()})})
                                      : maker.make(4);
        ASSERT_TRUE(agrees(ev, target, programs, data, rows, ctx)) << print_plain(target, ctx, "%.17g");
        const std::ptrdiff_t output = gen() % 4 == 0 ? std::ptrdiff_t(gen() % programs[0].size()) : -1;
        ASSERT_TRUE(program_agrees(ev, programs[0], data, rows, ctx, output));
        if (round % 3 == 0) {
            // The prepared target gives the sides the tree form gives.
            ev.set_target(target);
            const std::size_t n = rows.span.size();
            std::vector<double> left(n), right(n), tree(n);
            double* sides[] = {left.data(), right.data()};
            ev.evaluate_sides(programs, data, rows.span, ctx, sides);
            ev.evaluate_tree(target.args[1], data, rows.span, ctx, &programs, tree.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_value(right[i], tree[i])) << i;
            ev.evaluate_tree(target.args[0], data, rows.span, ctx, &programs, tree.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_value(left[i], tree[i])) << i;
        }
    }
}

TEST(Block_evaluator, AgreesWithOneRowPairAndQuadOnRandomFormulas) {
    agreement_rounds(5000, "block-agreement", 2024);
    // Random formulas over the whole catalogue are often NaN; enough of them
    // must not be for the comparison to mean something.
    EXPECT_GT(finite_values, checked_values / 5);
}

// Every instruction set the processor has gives the same agreement (each with
// its own vector math, so each with its own data set and cache keys).
TEST(Block_evaluator, AgreesInEveryInstructionSet) {
    const kernel::Vector_isa in_use = kernel::vector_isa();
    for (kernel::Vector_isa isa : {kernel::Vector_isa::standard, kernel::Vector_isa::baseline, kernel::Vector_isa::avx2,
                                    kernel::Vector_isa::avx512}) {
        if (!kernel::select_vector_isa(isa)) continue;
        SCOPED_TRACE(kernel::vector_isa_name(isa));
        agreement_rounds(400, std::string("block-isa-") + kernel::vector_isa_name(isa), 77);
    }
    kernel::select_vector_isa(in_use);
}

TEST(Block_evaluator, SidesOfTheTarget) {
    const Data_set data = small_data("block-sides");
    const Context ctx = small_context();
    // f0(a, b) = a * b + 1
    const std::vector<Bytecode> programs = {Bytecode::compile(make_add(make_multiply(x(), y()), num(1)))};
    Block_evaluator ev;
    ev.set_target(Expression(Op(op::equation_equal), {y(), call_f(0, {x(), z()})}));
    ASSERT_EQ(ev.side_count(), 2u);
    const std::vector<Row_ref> list = {{0, 2}, {1, 0}, {0, 3}, {0, -1}, {5, 0}};
    double left[5], right[5];
    double* sides[] = {left, right};
    ev.evaluate_sides(programs, data, Row_span::list(list), ctx, sides);
    const double want_left[] = {9, 1, 16, nan_value, nan_value};
    const double want_right[] = {3 * 1.5 + 1, 20 * -1 + 1, nan_value, nan_value, nan_value};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(same_value(left[i], want_left[i])) << i;
        EXPECT_TRUE(same_value(right[i], want_right[i])) << i;
    }
    // A side left out is not written.
    double only_right[5] = {0, 0, 0, 0, 0};
    double* skip_left[] = {nullptr, only_right};
    ev.evaluate_sides(programs, data, Row_span::range(0, 0, 5), ctx, skip_left);
    EXPECT_EQ(only_right[4], 5 * 2.5 + 1);
    // Not an equation: one side, the target itself; no rows: nothing written.
    ev.set_target(make_add(x(), num(1)));
    ASSERT_EQ(ev.side_count(), 1u);
    float one[2] = {0, 0};
    float* out[] = {one};
    ev.evaluate_sides(programs, data, Row_span::range(1, 2, 2), ctx, out);
    EXPECT_EQ(one[0], 23.0f);
    EXPECT_EQ(one[1], 24.0f);
    ev.evaluate_sides(programs, data, Row_span::range(1, 2, 0), ctx, out);
    EXPECT_EQ(one[0], 23.0f);
}

TEST(Block_evaluator, AnyInstructionCanBeTheOutput) {
    const Data_set data = small_data("block-output");
    const Context ctx = small_context();
    // x, 2, x * 2 (dead at the end), sin x, y
    const Bytecode p({RegisterOp(Op::make_variable(0)), RegisterOp(Op::make_constant(2)),
                      RegisterOp(Op(op::multiply), 0, 1), RegisterOp(Op(op::sin), 0), RegisterOp(Op::make_variable(1))});
    Block_evaluator ev;
    double out[3];
    ev.evaluate_program(p, data, Row_span::range(0, 0, 3), ctx, out, 2);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 6);
    ev.evaluate_program(p, data, Row_span::range(0, 0, 3), ctx, out);
    EXPECT_EQ(out[2], 9);
    ev.evaluate_program(p, data, Row_span::range(0, 0, 3), ctx, out, 3);
    EXPECT_EQ(out[1], kernel::sin(2.0));
    for (std::ptrdiff_t bad : {std::ptrdiff_t(5), std::ptrdiff_t(-2)}) {
        ev.evaluate_program(p, data, Row_span::range(0, 0, 3), ctx, out, bad);
        EXPECT_TRUE(std::isnan(out[1]));
    }
    ev.evaluate_program(Bytecode(), data, Row_span::range(0, 0, 3), ctx, out);
    EXPECT_TRUE(std::isnan(out[0]));
    // The block forms work out what is live themselves: a dirty program
    // stays as it was, so threads may share it.
    EXPECT_TRUE(p.dirty());
}

TEST(Block_evaluator, LongProgramsEqualTheOneRowForm) {
    // A chain of 400 instructions, each reading the one before (and now and
    // then x): the value is the one-row form's.
    const Data_set data = small_data("block-long");
    const Context ctx = small_context();
    Bytecode p({RegisterOp(Op::make_variable(0))});
    for (int i = 1; i < 400; ++i)
        p.ops.emplace_back(Op(i % 3 == 0 ? op::sin : i % 3 == 1 ? op::add : op::multiply), i - 1, i % 7 == 0 ? 0 : i - 1);
    Block_evaluator ev;
    double out[10];
    ev.evaluate_program(p, data, Row_span::range(0, 0, 10), ctx, out);
    for (int r = 0; r < 10; ++r) EXPECT_TRUE(same_value(out[r], evaluate_program(p, data, 0, r, ctx))) << r;
    // The same program twice in one formula: each call keeps its own values.
    const std::vector<Bytecode> programs = {p};
    const Expression twice = make_subtract(call_f(0, {x()}), call_f(0, {y()}));
    ev.evaluate_tree(twice, data, Row_span::range(0, 0, 10), ctx, &programs, out);
    for (int r = 0; r < 10; ++r) EXPECT_TRUE(same_value(out[r], evaluate_tree(twice, data, 0, r, ctx, programs))) << r;
}

TEST(Block_evaluator, RepeatedCallsAllocateNothing) {
    const Data_set data = small_data("block-allocations");
    const Context ctx = small_context(2);
    std::mt19937 gen(41);
    const std::vector<Bytecode> programs = {random_program(gen, 60, kernel_ops(true))};
    const Expression target(Op(op::equation_equal), {y(), call_f(0, {x(), make_add(z(), num(1)), y()})});
    Block_evaluator ev;
    ev.set_target(target);
    std::vector<double> left(300), right(300);
    std::vector<float> left_f(300), right_f(300);
    double* sides[] = {left.data(), right.data()};
    float* sides_f[] = {left_f.data(), right_f.data()};
    std::vector<Row_ref> list;
    for (int i = 0; i < 32; ++i) list.push_back({i % 2, i % 9});
    auto calls = [&] {
        ev.evaluate_sides(programs, data, Row_span::range(0, -3, 300), ctx, sides);
        ev.evaluate_sides(programs, data, Row_span::list(list), ctx, sides_f);
        ev.evaluate_program(programs[0], data, Row_span::range(0, 0, 300), ctx, left.data());
    };
    calls();  // the scratch memory grows once
    const long before = allocations.load();
    for (int i = 0; i < 5; ++i) calls();
    EXPECT_EQ(allocations.load(), before);
}

TEST(Block_evaluator, ThreadsWithEvaluatorsOfTheirOwnShareProgramsAndData) {
    const Data_set data = wild_data("block-threads");
    const Context ctx = wild_context();
    std::mt19937 gen(55);
    const std::vector<Bytecode> programs = {wild_program(gen), wild_program(gen)};
    const Expression target = make_add(call_f(0, {x(), y()}), call_f(1, {z()}));
    std::vector<double> want(140);
    thread_block_evaluator().evaluate_tree(target, data, Row_span::range(0, 0, 140), ctx, &programs, want.data());
    std::vector<std::thread> threads;
    std::atomic<int> differences{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::vector<double> got(140);
            for (int i = 0; i < 50; ++i) {
                thread_block_evaluator().evaluate_tree(target, data, Row_span::range(0, 0, 140), ctx, &programs, got.data());
                for (std::size_t r = 0; r < got.size(); ++r)
                    if (!same_value(got[r], want[r])) ++differences;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(differences.load(), 0);
}

}  // namespace
}  // namespace math
