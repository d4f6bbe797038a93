// Speed of the register-program evaluators: a live 32-instruction program of
// add, subtract, multiply, divide, sin and cos over 100,000 rows of 5 columns,
// in the one-row, pair, quad and block forms, evaluated directly and as the
// body of f in f(x0, ..., x4) through the tree evaluator (the fitness path);
// and a predictor-sized case: 64 such programs on 32 scattered rows.
//
// Every allocation is counted: the block forms report allocations per call.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/kernels.hpp"

namespace {
// Every replaced operator new below adds to this counter. The increments are relaxed because only
// the total is read, never an ordering with other memory.
std::atomic<long> allocations{0};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replacing the global operator new counts every heap allocation in the program, library ones
// included. A request of 0 bytes asks malloc for 1, so a success always returns a distinct
// non-null pointer.
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// std::aligned_alloc needs a size that is a multiple of the alignment, so n is rounded up. For
// example, n = 100 with alignment 64 gives (163 / 64) × 64 = 128 bytes.
void* operator new(std::size_t n, std::align_val_t a) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = std::size_t(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
// The nothrow form reports failure by returning null instead of throwing, but it still counts the
// attempt.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = std::size_t(a);
    return std::aligned_alloc(align, (n + align - 1) / align * align + align);
}
// Each delete form goes to std::free, because every new above takes its memory from malloc or
// aligned_alloc, and free releases both.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// 100,000 rows of 5 columns. The 32-instruction program is the 5 variable reads plus 27 operations
// that make_program appends.
constexpr int rows = 100000;
constexpr int columns = 5;
constexpr int program_length = 32;

math::Data_set make_data() {
    math::Data_set data;
    data.series.resize(1);
    data.series[0].x.resize(columns, rows);
    std::mt19937 gen(7);
    // Inputs lie in [0.5, 1.5), so no column value is zero or negative.
    std::uniform_real_distribution<double> value(0.5, 1.5);
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) data.series[0].x.cols[std::size_t(c)][r] = value(gen);
    data.hash = "evaluator-bench";
    return data;
}

/// Five variable reads, then 27 operations, each reading the previous
/// instruction so that every instruction is live.
math::Bytecode make_program(unsigned seed = 3) {
    using namespace math;
    // kinds is indexed by (i − 5) % 6: instruction 5 is add, 10 is cos, and 11 starts over with
    // add.
    const op::OP_ID kinds[] = {op::add, op::subtract, op::multiply, op::divide, op::sin, op::cos};
    std::mt19937 gen(seed);
    Bytecode p;
    for (int c = 0; c < columns; ++c) p.ops.emplace_back(Op::make_variable(c));
    for (int i = columns; i < program_length; ++i) {
        const op::OP_ID id = kinds[(i - columns) % 6];
        // The first operand is always the previous instruction, which chains the program. For i
        // from 5 to 9 the other operand is a variable read, 0 to 4, so each read is used. After
        // that it is a random index in [0, i − 2]; for example, i = 12 draws from 0 to 10.
        const std::int32_t other = i < 2 * columns ? i - columns : std::int32_t(gen() % std::uint32_t(i - 1));
        p.ops.emplace_back(Op(id), i - 1, other);
    }
    // A dead instruction throws before any timing, so the benchmark never measures a program whose
    // work could be skipped.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!p.is_live(std::ptrdiff_t(i))) throw std::logic_error("benchmark program has a dead instruction");
    return p;
}

math::Context make_context() {
    math::Context c;
    for (int k = 0; k < columns; ++k) c.variable_names.push_back("x" + std::to_string(k));
    c.num_inputs = columns;
    // One function with one context entry, matching the single f that call_expression calls as
    // function 0.
    c.num_functions = 1;
    c.function_context.resize(1);
    return c;
}

// The function-local statics build the 500,000 values and the program once, on first use. Every
// benchmark then shares them.
const math::Data_set& data() {
    static const math::Data_set d = make_data();
    return d;
}
const math::Bytecode& program() {
    static const math::Bytecode p = make_program();
    return p;
}

// rows_per_s is rows times iterations as a rate. instruction_rows_per_s multiplies that by the 32
// instructions, so one iteration over 100,000 rows counts 3,200,000 instruction-rows.
void set_counters(benchmark::State& state, double rows_per_iteration = rows) {
    const double processed = double(state.iterations()) * rows_per_iteration;
    state.counters["rows_per_s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
    state.counters["instruction_rows_per_s"] =
        benchmark::Counter(processed * program_length, benchmark::Counter::kIsRate);
}

void program_one_row(benchmark::State& state) {
    const math::Context ctx = make_context();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; ++r) sum += math::evaluate_program(program(), data(), 0, r, ctx);
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void program_pair(benchmark::State& state) {
    const math::Context ctx = make_context();
    for (auto _ : state) {
        double sum = 0;
        // rows is even, so r + 1 never passes the last row.
        for (int r = 0; r < rows; r += 2) {
            const auto v = math::evaluate_program_pair(program(), data(), 0, {r, r + 1}, ctx);
            sum += v[0] + v[1];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void program_quad(benchmark::State& state) {
    const math::Context ctx = make_context();
    for (auto _ : state) {
        float sum = 0;
        // 100,000 is a multiple of 4, so the last quad is rows 99,996 to 99,999 and none runs past
        // the end.
        for (int r = 0; r < rows; r += 4) {
            const auto v = math::evaluate_program_quad(program(), data(), 0, {r, r + 1, r + 2, r + 3}, ctx);
            sum += v[0] + v[1] + v[2] + v[3];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

// A call of function 0 with the five variables x0 to x4 as its arguments.
math::Expression call_expression() {
    std::vector<math::Expression> args;
    for (int c = 0; c < columns; ++c) args.push_back(math::make_variable(c));
    return math::Expression(math::Op::make_function(0), std::move(args));
}

void function_one_row(benchmark::State& state) {
    const math::Context ctx = make_context();
    // The one-element programs vector supplies the body of function 0, which evaluate_tree runs
    // for the call.
    const std::vector<math::Bytecode> programs = {program()};
    const math::Expression call = call_expression();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; ++r) sum += math::evaluate_tree(call, data(), 0, r, ctx, programs);
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void function_pair(benchmark::State& state) {
    const math::Context ctx = make_context();
    const std::vector<math::Bytecode> programs = {program()};
    const math::Expression call = call_expression();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; r += 2) {
            const auto v = math::evaluate_tree_pair(call, data(), 0, {r, r + 1}, ctx, programs);
            sum += v[0] + v[1];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void function_quad(benchmark::State& state) {
    const math::Context ctx = make_context();
    const std::vector<math::Bytecode> programs = {program()};
    const math::Expression call = call_expression();
    for (auto _ : state) {
        float sum = 0;
        for (int r = 0; r < rows; r += 4) {
            const auto v = math::evaluate_tree_quad(call, data(), 0, {r, r + 1, r + 2, r + 3}, ctx, programs);
            sum += v[0] + v[1] + v[2] + v[3];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

/// Allocations per iteration while the loop ran.
void count_allocations(benchmark::State& state, long before) {
    state.counters["allocations"] = double(allocations.load() - before) / double(state.iterations());
}

// The label names the instruction set the kernels currently use, so block results can be told
// apart by it.
void label_isa(benchmark::State& state) { state.SetLabel(math::kernel::vector_isa_name(math::kernel::vector_isa())); }

template <class T>
void program_block(benchmark::State& state) {
    const math::Context ctx = make_context();
    math::Block_evaluator ev;
    std::vector<T> out(rows);
    const math::Row_span all = math::Row_span::range(0, 0, rows);
    // This call runs before the counter is read, so allocations made on first use stay out of the
    // per-call figure.
    ev.evaluate_program(program(), data(), all, ctx, out.data());
    const long before = allocations.load();
    for (auto _ : state) {
        ev.evaluate_program(program(), data(), all, ctx, out.data());
        benchmark::DoNotOptimize(out.data());
        // ClobberMemory makes the compiler treat the writes into out as observed, so the
        // evaluation cannot be dropped.
        benchmark::ClobberMemory();
    }
    count_allocations(state, before);
    set_counters(state);
    label_isa(state);
}

/// The fitness path: the prepared target f(x0, ..., x4) with the program as f.
template <class T>
void function_block(benchmark::State& state) {
    const math::Context ctx = make_context();
    const std::vector<math::Bytecode> programs = {program()};
    math::Block_evaluator ev;
    // The target must be set before evaluate_sides, since that call evaluates the prepared target.
    ev.set_target(call_expression());
    std::vector<T> out(rows);
    // The target has one side here, so sides holds a single output pointer.
    T* sides[] = {out.data()};
    const math::Row_span all = math::Row_span::range(0, 0, rows);
    ev.evaluate_sides(programs, data(), all, ctx, sides);
    const long before = allocations.load();
    for (auto _ : state) {
        ev.evaluate_sides(programs, data(), all, ctx, sides);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    count_allocations(state, before);
    set_counters(state);
    label_isa(state);
}

/// function_block in the instruction set state.range(0) (Vector_isa), to
/// compare the sets one processor has.
template <class T>
void function_block_isa(benchmark::State& state) {
    // The instruction set in use is saved before switching and restored after the run, so later
    // benchmarks are not left on the one chosen here. An unsupported set is skipped as an error.
    const math::kernel::Vector_isa in_use = math::kernel::vector_isa();
    if (!math::kernel::select_vector_isa(math::kernel::Vector_isa(state.range(0)))) {
        state.SkipWithError("not supported here");
        return;
    }
    function_block<T>(state);
    math::kernel::select_vector_isa(in_use);
}

// ---- A fitness predictor: 8 records of 4 rows, 64 candidate programs ----------

constexpr int predictor_records = 8;
constexpr int candidates = 64;

// 64 programs from seeds 100 to 163, built once on first use and shared by both predictor
// benchmarks.
const std::vector<math::Bytecode>& candidate_programs() {
    static const std::vector<math::Bytecode> all = [] {
        std::vector<math::Bytecode> p;
        for (int i = 0; i < candidates; ++i) p.push_back(make_program(100 + unsigned(i)));
        return p;
    }();
    return all;
}

/// Record k: four scattered rows of the one series.
std::array<int, 4> record(int k) {
    // The seed 900 + k fixes each record, so both predictor benchmarks see the same rows. Rows may
    // repeat within or across records.
    std::mt19937 gen(unsigned(900 + k));
    return {int(gen() % rows), int(gen() % rows), int(gen() % rows), int(gen() % rows)};
}

void predictor_quad(benchmark::State& state) {
    const math::Context ctx = make_context();
    const math::Expression call = call_expression();
    std::vector<std::vector<math::Bytecode>> solutions;
    // Each candidate is wrapped as a one-program vector, so it serves as the body of function 0.
    for (const math::Bytecode& p : candidate_programs()) solutions.push_back({p});
    std::array<std::array<int, 4>, predictor_records> records;
    for (int k = 0; k < predictor_records; ++k) records[std::size_t(k)] = record(k);
    for (auto _ : state) {
        float sum = 0;
        for (const auto& solution : solutions)
            for (const auto& r : records) {
                const auto v = math::evaluate_tree_quad(call, data(), 0, r, ctx, solution);
                sum += v[0] + v[1] + v[2] + v[3];
            }
        benchmark::DoNotOptimize(sum);
    }
    // Each iteration covers 64 candidates × 8 records × 4 rows = 2,048 rows.
    set_counters(state, double(candidates) * predictor_records * 4);
}

void predictor_block(benchmark::State& state) {
    const math::Context ctx = make_context();
    std::vector<std::vector<math::Bytecode>> solutions;
    for (const math::Bytecode& p : candidate_programs()) solutions.push_back({p});
    std::vector<math::Row_ref> list;
    for (int k = 0; k < predictor_records; ++k)
        for (int row : record(k)) list.push_back({0, row});
    math::Block_evaluator ev;
    ev.set_target(call_expression());
    std::vector<float> out(list.size());
    float* sides[] = {out.data()};
    const math::Row_span span = math::Row_span::list(list);
    // A warm-up call with the first candidate keeps allocations made on first use out of the
    // count.
    ev.evaluate_sides(solutions[0], data(), span, ctx, sides);
    const long before = allocations.load();
    for (auto _ : state) {
        for (const auto& solution : solutions) {
            // Every candidate writes over the same 32 outputs, so only the last candidate's values
            // remain after each iteration.
            ev.evaluate_sides(solution, data(), span, ctx, sides);
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    count_allocations(state, before);
    set_counters(state, double(candidates) * predictor_records * 4);
    label_isa(state);
}

}  // namespace

BENCHMARK(program_one_row)->Unit(benchmark::kMillisecond);
BENCHMARK(program_pair)->Unit(benchmark::kMillisecond);
BENCHMARK(program_quad)->Unit(benchmark::kMillisecond);
BENCHMARK(function_one_row)->Unit(benchmark::kMillisecond);
BENCHMARK(function_pair)->Unit(benchmark::kMillisecond);
BENCHMARK(function_quad)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(program_block, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(program_block, float)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(function_block, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(function_block, float)->Unit(benchmark::kMillisecond);
// DenseRange(0, 3) runs Vector_isa values 0, 1, 2 and 3. The ones this processor lacks are
// reported as skipped.
BENCHMARK_TEMPLATE(function_block_isa, double)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(function_block_isa, float)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(predictor_quad)->Unit(benchmark::kMicrosecond);
BENCHMARK(predictor_block)->Unit(benchmark::kMicrosecond);
