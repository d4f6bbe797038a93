#include "evo/engine/linear_fitting_population.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "evo/settings/settings.hpp"
#include "linear_fitting_fixture.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"

namespace {

using evo::Linear_column;
using evo::Linear_fitting_population;
using evo::Linear_model;
using linear_fitting_test::Column;
using linear_fitting_test::make_settings;
using linear_fitting_test::scattered;
using Clock = Linear_fitting_population::Clock;

constexpr double inf = std::numeric_limits<double>::infinity();

/// A population whose clock stands still (the time limit never ends a
/// run), with a fixed seed and the test thread's priority left alone.
Linear_fitting_population::Options still_options() {
    Linear_fitting_population::Options o;
    const Clock::time_point t0{};
    o.clock = [t0] { return t0; };
    o.seed = 7;
    o.idle_priority = false;
    return o;
}

/// still_options, the run ending at model `models` (two terms make far
/// more models than a test needs).
std::unique_ptr<Linear_fitting_population> stopping_after(std::int64_t models) {
    auto self = std::make_shared<Linear_fitting_population*>(nullptr);
    Linear_fitting_population::Options o = still_options();
    o.on_model = [self, models](std::int64_t m, double) {
        if (m >= models) (*self)->request_stop();
    };
    auto p = std::make_unique<Linear_fitting_population>(o);
    *self = p.get();
    return p;
}

std::shared_ptr<const evo::Settings> shared(evo::Settings s) {
    return std::make_shared<const evo::Settings>(std::move(s));
}

/// y = 3x + 2z - 1 (and w, which nothing uses) on `rows` rows.
std::vector<Column> plane() {
    return {{"x", [](int r) { return scattered(r, 1); }},
            {"z", [](int r) { return scattered(r, 2); }},
            {"w", [](int r) { return scattered(r, 3); }},
            {"y", [](int r) { return 3 * scattered(r, 1) + 2 * scattered(r, 2) - 1; }}};
}

/// y = x^2 - x on 40 rows: one term, so the whole enumeration is short.
std::shared_ptr<const evo::Settings> one_term(int max_expression_size = 32) {
    return shared(make_settings({{"x", [](int r) { return scattered(r, 1); }},
                                 {"y", [](int r) { const double x = scattered(r, 1); return x * x - x; }}},
                                40, "y = f(x)", max_expression_size));
}

/// Runs to the end of the enumeration and returns every model's number and result.
std::vector<std::pair<std::int64_t, double>> run_all(std::shared_ptr<const evo::Settings> s, int fit_first,
                                                     int fit_end) {
    std::vector<std::pair<std::int64_t, double>> seen;
    Linear_fitting_population::Options o = still_options();
    o.on_model = [&](std::int64_t m, double e) { seen.emplace_back(m, e); };
    Linear_fitting_population p(o);
    p.run(std::move(s), fit_first, fit_end, 30);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.models_tried(), std::int64_t(seen.size()));
    return seen;
}

TEST(Linear_fitting, FreshPopulation) {
    Linear_fitting_population p(still_options());
    EXPECT_FALSE(p.running());
    EXPECT_FALSE(p.stop_requested());
    EXPECT_FALSE(p.should_stop());
    EXPECT_TRUE(p.front().empty());
    EXPECT_EQ(p.output().size(), 0u);
    EXPECT_EQ(p.models_tried(), 0);
    EXPECT_EQ(p.function_index(), -1);
}

TEST(Linear_fitting, FindsAPlaneExactly) {
    const auto s = shared(make_settings(plane(), 40, "y = f(x, z)"));
    auto population = stopping_after(200);
    Linear_fitting_population& p = *population;
    p.run(s, 0, 1, 30);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.models_tried(), 200);

    // The front holds a model without error, and the queue offered every
    // entry of the front (and perhaps some it dropped later).
    const evo::Solution_item* best = nullptr;
    for (const auto& item : p.front().front)
        if (!best || item.metrics[0] < best->metrics[0]) best = &item;
    ASSERT_NE(best, nullptr);
    EXPECT_LT(best->metrics[0], 1e-9);
    EXPECT_EQ(best->object.fitness, 0.0);
    EXPECT_EQ(best->object.age, 0);
    EXPECT_GE(p.output().size(), p.front().size());

    // Its program is 3 x + 2 z - 1 over the function's variables.
    const math::Bytecode& f = best->object.encoding.equations.at(0);
    EXPECT_EQ(f.size(), 32u);
    for (double x : {-1.5, 0.0, 2.0})
        for (double z : {-0.5, 1.0}) {
            math::Data_series row;
            row.x.resize(2, 1);
            row.x[0][0] = x;
            row.x[1][0] = z;
            math::Data_set d;
            d.series.push_back(row);
            EXPECT_NEAR(math::evaluate_program(f, d, 0, 0, s->context.function_context[0]), 3 * x + 2 * z - 1, 1e-9);
        }
}

TEST(Linear_fitting, TargetIsSolvedForTheCallWithTheArgumentsAsTerms) {
    const auto s = shared(make_settings(
        {{"x", [](int r) { return scattered(r, 1); }},
         {"z", [](int r) { return scattered(r, 2); }},
         {"y", [](int r) { return 2 * (scattered(r, 1) - 4 * scattered(r, 2)) + 3; }}},
        40, "y = 2*f(x, z) + 3"));
    auto population = stopping_after(50);
    Linear_fitting_population& p = *population;
    p.run(s, 0, 1, 30);
    EXPECT_EQ(p.function_index(), 0);
    EXPECT_EQ(p.target_expression(), math::parse_expression("(y - 3)/2", s->context));
    ASSERT_EQ(p.terms().size(), 2u);
    EXPECT_EQ(p.terms()[0], math::parse_expression("x", s->context));
    EXPECT_EQ(p.terms()[1], math::parse_expression("z", s->context));
    double best = inf;
    for (const auto& item : p.front().front) best = std::min(best, item.metrics[0]);
    EXPECT_LT(best, 1e-9);
}

TEST(Linear_fitting, OtherCallsOnTheFittedSideCountAsOne) {
    // y = f0(x) * f1(z): the models fit y = f0(x) with f1 taken as 1, and
    // the program of f1 is the constant 1.
    const auto s = shared(make_settings(
        {{"x", [](int r) { return scattered(r, 1); }},
         {"z", [](int r) { return scattered(r, 2); }},
         {"y", [](int r) { return 4 * scattered(r, 1) + 1; }}},
        40, "y = f0(x) * f1(z)"));
    ASSERT_EQ(s->context.num_functions, 2);
    Linear_fitting_population p(still_options());
    p.run(s, 0, 1, 30);
    EXPECT_EQ(p.function_index(), 0);
    EXPECT_EQ(p.target_expression(), math::parse_expression("y/1.0", s->context));
    ASSERT_FALSE(p.front().empty());
    double best = inf;
    for (const auto& item : p.front().front) {
        ASSERT_EQ(item.object.encoding.equations.size(), 2u);
        math::Bytecode other = item.object.encoding.equations[1];
        EXPECT_EQ(other.size(), 32u);
        other.simplify();
        EXPECT_EQ(other.to_expression(), math::make_constant(1.0));
        best = std::min(best, item.metrics[0]);
    }
    EXPECT_LT(best, 1e-9);
}

TEST(Linear_fitting, SampledRowsStayAlignedAndNonFiniteRowsGo) {
    // log(x) is not finite where x <= 0, sqrt(y) where y < 0 (every
    // seventh row); elsewhere sqrt(y) = exp(log(x)) + z + 10.
    const auto x = [](int r) { return scattered(r, 1); };
    const auto z = [](int r) { return scattered(r, 2); };
    const auto s = shared(make_settings(
        {{"x", x}, {"z", z}, {"y", [&](int r) { return r % 7 == 0 ? -1.0 : std::pow(x(r) + z(r) + 10, 2); }}}, 40,
        "sqrt(y) = f(log(x), z)"));
    std::size_t usable = 0;
    for (int r = 0; r < 40; ++r) usable += x(r) > 0 && r % 7 != 0;
    ASSERT_GT(usable, 10u);
    ASSERT_LT(usable, 35u);

    Linear_fitting_population p(still_options());
    p.prepare_run();
    p.request_stop();
    p.run(s, 0, 1, 30);
    const auto& t = p.target_values();
    ASSERT_EQ(t.size(), usable);
    ASSERT_EQ(p.term_values().size(), 2u);
    std::set<double> rows;
    for (std::size_t r = 0; r < t.size(); ++r) {
        const double log_x = p.term_values()[0][r], zr = p.term_values()[1][r];
        ASSERT_TRUE(std::isfinite(log_x));
        EXPECT_NEAR(p.target_center() + p.target_scale() * t[r], std::exp(log_x) + zr + 10, 1e-12);
        rows.insert(log_x * 1000 + zr);
    }
    EXPECT_EQ(rows.size(), t.size());
}

TEST(Linear_fitting, AtMostFiveHundredDistinctRowsEnterTheFits) {
    const auto columns = std::vector<Column>{
        {"x", [](int r) { return r * 0.001; }}, {"y", [](int r) { return 2 * r * 0.001 + 1; }}};
    const auto s = shared(make_settings(columns, 3000, "y = f(x)"));
    ASSERT_GT(s->training_data.rows(), 500);
    std::vector<double> first;
    for (int repeat = 0; repeat < 2; ++repeat) {
        Linear_fitting_population p(still_options());
        p.prepare_run();
        p.request_stop();
        p.run(s, 0, 1, 30);
        ASSERT_EQ(p.target_values().size(), 500u);
        const std::vector<double>& x = p.term_values()[0];
        EXPECT_EQ(std::set<double>(x.begin(), x.end()).size(), 500u);
        for (std::size_t r = 0; r < 500; ++r)
            EXPECT_NEAR(p.target_center() + p.target_scale() * p.target_values()[r], 2 * x[r] + 1, 1e-12);
        // The same seed samples the same rows.
        if (repeat == 0) {
            first = x;
        } else {
            EXPECT_EQ(x, first);
        }
    }
}

TEST(Linear_fitting, ConstantTargetStandardisesWithCenterZeroAndScaleOne) {
    const auto s = shared(make_settings(
        {{"x", [](int r) { return scattered(r, 1); }}, {"y", [](int) { return 5.0; }}}, 40, "y = f(x)"));
    Linear_fitting_population p(still_options());
    p.run(s, 0, 1, 30);
    EXPECT_EQ(p.target_center(), 0.0);
    EXPECT_EQ(p.target_scale(), 1.0);
    for (double v : p.target_values()) EXPECT_EQ(v, 5.0);
    double best = inf;
    for (const auto& item : p.front().front) best = std::min(best, item.metrics[0]);
    EXPECT_LT(best, 1e-9);
}

TEST(Linear_fitting, StandardisesWithMeanAndPopulationSpread) {
    const auto s = shared(make_settings(
        {{"x", [](int r) { return double(r); }}, {"y", [](int r) { return r % 2 ? 3.0 : 1.0; }}}, 40, "y = f(x)"));
    Linear_fitting_population p(still_options());
    p.prepare_run();
    p.request_stop();
    p.run(s, 0, 1, 30);
    EXPECT_NEAR(p.target_center(), 2.0, 1e-12);
    EXPECT_NEAR(p.target_scale(), 1.0, 1e-12);
}

TEST(Linear_fitting, WithoutMultiplyThereAreNoModels) {
    const auto s = shared(make_settings(plane(), 40, "y = f(x, z)", 32, [](evo::Function_options& f) {
        f.ops[math::op::multiply].enabled = false;
    }));
    Linear_fitting_population p(still_options());
    p.run(s, 0, 1, 30);
    EXPECT_EQ(p.function_index(), 0);
    EXPECT_EQ(p.models_tried(), 0);
    EXPECT_TRUE(p.front().empty());
    EXPECT_EQ(p.output().size(), 0u);
}

// A bell curve is a quadratic through log, a sum of logarithms a cubic
// through exp: written back through exp and log, those models are exact.
// The target goes through log only where it is positive, and through
// neither without both blocks.
TEST(Linear_fitting, TheTargetThroughLogAndExpMakesExactModels) {
    namespace op = math::op;
    const auto blocks = [](bool exp, bool log) {
        return [exp, log](evo::Function_options& f) {
            f.ops[op::exp].enabled = exp;
            f.ops[op::log].enabled = log;
        };
    };
    const struct {
        const char* name;
        double (*y)(double);
        double shift;
        std::function<void(evo::Function_options&)> edit;
        std::vector<int> transforms;
        bool exact;
    } cases[] = {
        {"0.4 exp(-x^2/2)", [](double x) { return 0.4 * std::exp(-0.5 * x * x); }, 0.0, blocks(true, true),
         {op::log, op::exp}, true},
        {"log(x + 1) + log(x^2 + 1)", [](double x) { return std::log(x + 1) + std::log(x * x + 1); }, 2.5,
         blocks(true, true), {op::log, op::exp}, true},
        {"x^2 - x, negative in places", [](double x) { return x * x - x; }, 0.0, blocks(true, true), {op::exp},
         true},
        {"0.4 exp(-x^2/2) without exp", [](double x) { return 0.4 * std::exp(-0.5 * x * x); }, 0.0,
         blocks(false, true), {}, false},
        {"0.4 exp(-x^2/2) with the default blocks", [](double x) { return 0.4 * std::exp(-0.5 * x * x); }, 0.0, {},
         {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = [&c](int r) { return scattered(r, 1) + c.shift; };
        const auto s = shared(make_settings({{"x", x}, {"y", [&c, x](int r) { return c.y(x(r)); }}}, 40, "y = f(x)",
                                            32, c.edit));
        Linear_fitting_population p(still_options());
        p.run(s, 0, 1, 30);
        EXPECT_EQ(p.target_transforms(), c.transforms);
        double best = inf;
        for (const auto& item : p.front().front) best = std::min(best, item.metrics[0]);
        if (c.exact)
            EXPECT_LT(best, 1e-9);
        else
            EXPECT_GT(best, 1e-6);
    }
}

// The blocks of a term and of its square are features where they are
// finite on every row; a product of two of them with a constant is a model.
TEST(Linear_fitting, ProductsOfBlocksOfATermAreModels) {
    namespace op = math::op;
    const auto x = [](int r) { return scattered(r, 1); };
    const auto s = shared(make_settings(
        {{"x", x}, {"y", [x](int r) { return std::sin(x(r) * x(r)) * std::cos(x(r)) - 1; }}}, 40, "y = f(x)", 32,
        [](evo::Function_options& f) {
            f.ops[op::exp].enabled = true;
            f.ops[op::log].enabled = true;
        }));
    Linear_fitting_population p(still_options());
    p.run(s, 0, 1, 30);

    using math::Expression;
    const auto block = [](op::OP_ID id, Expression a) { return Expression(math::Op(id), std::vector<Expression>{a}); };
    const Expression v = math::make_variable(0), square = math::make_multiply(v, v);
    // x is negative on some rows, so log(x) is no feature; log(x^2) is.
    EXPECT_EQ(p.features(), (std::vector<Expression>{block(op::sin, v), block(op::sin, square), block(op::cos, v),
                                                      block(op::cos, square), block(op::exp, v),
                                                      block(op::exp, square), block(op::log, square)}));
    double best = inf;
    for (const auto& item : p.front().front) best = std::min(best, item.metrics[0]);
    EXPECT_LT(best, 1e-9);
}

// A rational target is linear once multiplied by its denominator; the
// numerator loses its unused columns until the model fits a program.
TEST(Linear_fitting, RationalTargetsAreFittedExactly) {
    namespace op = math::op;
    const auto positive = [](int salt) { return [salt](int r) { return 3.0 + scattered(r, salt); }; };
    const auto mean = [positive](int r) {
        const double a = positive(1)(r), b = positive(2)(r), c = scattered(r, 3), d = scattered(r, 4);
        return (a * c + b * d) / (a + b);
    };
    std::vector<Column> weighted{{"a", positive(1)}, {"b", positive(2)}, {"c", [](int r) { return scattered(r, 3); }},
                                 {"d", [](int r) { return scattered(r, 4); }}};
    std::vector<Column> wide = weighted;
    for (const char* name : {"e", "g", "h"}) wide.push_back({name, [](int r) { return scattered(r, 5); }});
    weighted.push_back({"y", mean});
    wide.push_back({"y", mean});
    const auto saturation = [positive](int r) { return 2.0 * positive(1)(r) / (positive(1)(r) + 0.5); };
    const auto without_divide = [](evo::Function_options& f) { f.ops[op::divide].enabled = false; };
    const struct {
        const char* name;
        std::vector<Column> columns;
        const char* target;
        std::function<void(evo::Function_options&)> edit;
        bool exact;
    } cases[] = {
        {"weighted mean", weighted, "y = f(a, b, c, d)", {}, true},
        {"saturation", {{"x", positive(1)}, {"y", saturation}}, "y = f(x)", {}, true},
        {"weighted mean without divide", weighted, "y = f(a, b, c, d)", without_divide, false},
        {"weighted mean in seven terms", wide, "y = f(a, b, c, d, e, g, h)", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = shared(make_settings(c.columns, 60, c.target, 32, c.edit));
        // Seven terms enumerate combinations for long; the rational models
        // come before them.
        auto population = stopping_after(3000);
        population->run(s, 0, 1, 30);
        const evo::Solution_item* best = nullptr;
        for (const auto& item : population->front().front)
            if (!best || item.metrics[0] < best->metrics[0]) best = &item;
        ASSERT_NE(best, nullptr);
        if (!c.exact) {
            EXPECT_GT(best->metrics[0], 1e-6);
            continue;
        }
        EXPECT_LT(best->metrics[0], 1e-9);
    }
}

// Features and transformed targets grow the models with the square of the
// terms: a call of two terms has them (sin and cos of each term and of its
// square; y, negative in places, through exp), one of three none.
TEST(Linear_fitting, OnlyCallsOfAtMostTwoTermsHaveFeaturesAndTransformedTargets) {
    const auto with_exp_log = [](evo::Function_options& f) {
        f.ops[math::op::exp].enabled = true;
        f.ops[math::op::log].enabled = true;
    };
    const struct {
        const char* target;
        std::size_t features;
        std::vector<int> transforms;
    } cases[] = {{"y = f(x, z)", 8, {math::op::exp}}, {"y = f(x, z, w)", 0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto population = stopping_after(20);
        population->run(shared(make_settings(plane(), 40, c.target)), 0, 1, 30);
        EXPECT_EQ(population->features().size(), c.features);
        population = stopping_after(20);
        population->run(shared(make_settings(plane(), 40, c.target, 32, with_exp_log)), 0, 1, 30);
        EXPECT_EQ(population->target_transforms(), c.transforms);
    }
}

TEST(Linear_fitting, ATargetWithoutACallWithArgumentsHasNoModels) {
    for (const char* target : {"y = f()", "y = x"}) {
        SCOPED_TRACE(target);
        const auto s = shared(make_settings(plane(), 40, target));
        Linear_fitting_population p(still_options());
        p.run(s, 0, 1, 30);
        EXPECT_EQ(p.function_index(), -1);
        EXPECT_EQ(p.models_tried(), 0);
        EXPECT_TRUE(p.front().empty());
    }
}

TEST(Linear_fitting, TheSliceFitsEveryThirdModelFromTheSecond) {
    const auto every = run_all(one_term(), 0, 1);
    const auto third = run_all(one_term(), 1, 3);
    // The enumeration does not depend on the slice: the same models are
    // counted, and each slice fits its share.
    ASSERT_EQ(every.size(), third.size());
    ASSERT_GT(every.size(), 20u);
    std::size_t fitted = 0;
    for (std::size_t i = 0; i < third.size(); ++i) {
        EXPECT_EQ(third[i].first, std::int64_t(i + 1));
        EXPECT_EQ(every[i].first, std::int64_t(i + 1));
        if ((third[i].first + 1) % 3 != 0) {
            EXPECT_EQ(third[i].second, inf) << third[i].first;
        } else {
            // Models 2, 5, 8 are the polynomials of degree 8, 5 and 2.
            EXPECT_EQ(third[i].second, every[i].second) << third[i].first;
            fitted += std::isfinite(third[i].second);
        }
    }
    // Models 2, 5, 8 are the polynomials of degree 8, 5 and 2; degree 8 takes
    // 33 instructions (x, seven powers, eight weights, products and sums,
    // the constant), one more than a program holds.
    for (const auto* run : {&every, &third}) {
        EXPECT_EQ((*run)[1].second, inf);
        for (int m : {5, 8}) EXPECT_TRUE(std::isfinite((*run)[std::size_t(m - 1)].second)) << m;
    }
    // With the default slice, every other model of the first nine is fitted.
    for (int m = 1; m <= 9; ++m)
        if (m != 2) {
            EXPECT_TRUE(std::isfinite(every[std::size_t(m - 1)].second)) << m;
        }
    EXPECT_GE(fitted, 2u);
}

TEST(Linear_fitting, FirstModelSkipsTheModelsBeforeIt) {
    std::vector<std::pair<std::int64_t, double>> seen;
    Linear_fitting_population::Options o = still_options();
    o.on_model = [&](std::int64_t m, double e) { seen.emplace_back(m, e); };
    Linear_fitting_population p(o);
    p.set_first_model(4);
    p.run(one_term(), 0, 1, 30);
    ASSERT_GT(seen.size(), 5u);
    for (int m = 1; m <= 3; ++m) EXPECT_EQ(seen[std::size_t(m - 1)].second, inf);
    EXPECT_TRUE(std::isfinite(seen[3].second));
}

TEST(Linear_fitting, ValidityCountsMergedInstructions) {
    // Each single term costs four instructions (weight, term, product,
    // sum) after the constant: seven fit into 32, eight do not.
    std::vector<Column> columns;
    for (int i = 0; i < 9; ++i) columns.push_back({"x" + std::to_string(i), [i](int r) { return scattered(r, i); }});
    columns.push_back({"y", [](int r) { return scattered(r, 20); }});
    const auto s = shared(make_settings(columns, 40, "y = f(x0, x1, x2, x3, x4, x5, x6, x7, x8)"));
    Linear_fitting_population p(still_options());
    p.prepare_run();
    p.request_stop();
    p.run(s, 0, 1, 30);
    Linear_model model{Linear_column()};
    for (int i = 0; i < 7; ++i) model.push_back({i});
    EXPECT_TRUE(p.fits_program(model));
    model.push_back({7});
    EXPECT_FALSE(p.fits_program(model));

    // Seven copies of the product x0 x1 share it: 43 instructions compiled,
    // 25 once equal ones are merged. Seven products of neighbours share
    // only their variables: 37 instructions even merged.
    Linear_model shared_product{Linear_column()};
    for (int i = 0; i < 7; ++i) shared_product.push_back({0, 1});
    EXPECT_TRUE(p.fits_program(shared_product));
    Linear_model distinct{Linear_column()};
    for (int i = 0; i < 7; ++i) distinct.push_back({i, i + 1});
    EXPECT_FALSE(p.fits_program(distinct));
}

TEST(Linear_fitting, ATooLongCandidateIsSkippedButCounted) {
    std::vector<std::pair<std::int64_t, double>> seen;
    Linear_fitting_population::Options o = still_options();
    o.on_model = [&](std::int64_t m, double e) { seen.emplace_back(m, e); };
    Linear_fitting_population p(o);
    p.run(one_term(), 0, 1, 30);
    const std::int64_t before = p.models_tried();
    const std::size_t front_before = p.front().size();

    Linear_model degree_ten{Linear_column()};
    for (int d = 1; d <= 10; ++d) degree_ten.push_back(Linear_column(std::size_t(d), 0));
    EXPECT_FALSE(p.fits_program(degree_ten));
    EXPECT_EQ(p.evaluate_model(degree_ten), inf);
    EXPECT_EQ(p.models_tried(), before + 1);
    EXPECT_EQ(seen.back(), std::make_pair(before + 1, inf));
    EXPECT_EQ(p.front().size(), front_before);

    // The next model that fits is fitted under the next number.
    const Linear_model square{Linear_column(), Linear_column{0}, Linear_column{0, 0}};
    EXPECT_LT(p.evaluate_model(square), 1e-9);
    EXPECT_EQ(p.models_tried(), before + 2);
}

TEST(Linear_fitting, APlainNumberTermContributesZero) {
    const auto s = shared(make_settings(plane(), 40, "y = f(x, 2)"));
    Linear_fitting_population p(still_options());
    p.prepare_run();
    p.request_stop();
    p.run(s, 0, 1, 30);
    ASSERT_EQ(p.term_values().size(), 2u);
    for (double v : p.term_values()[1]) EXPECT_EQ(v, 0.0);
}

TEST(Linear_fitting, AStopRequestEndsTheRunAtTheNextModel) {
    const auto s = shared(make_settings(plane(), 40, "y = f(x, z, w)"));
    std::int64_t stopped_at = 0;
    Linear_fitting_population* self = nullptr;
    Linear_fitting_population::Options o = still_options();
    o.on_model = [&](std::int64_t m, double) {
        if (m == 12) {
            stopped_at = m;
            self->request_stop();
        }
    };
    Linear_fitting_population p(o);
    self = &p;
    p.run(s, 0, 1, 30);
    EXPECT_EQ(stopped_at, 12);
    EXPECT_LE(p.models_tried(), stopped_at + 1);
    EXPECT_FALSE(p.running());

    // A new run clears the request and starts counting again.
    o.on_model = {};
    Linear_fitting_population q(o);
    q.request_stop();
    q.run(one_term(), 0, 1, 30);
    EXPECT_GT(q.models_tried(), 20);
}

TEST(Linear_fitting, TheTimeLimitEndsTheRun) {
    // Each reading of the clock moves it on by a tenth of a second.
    auto ticks = std::make_shared<int>(0);
    Linear_fitting_population::Options o = still_options();
    o.clock = [ticks] { return Clock::time_point{} + std::chrono::milliseconds(100 * (*ticks)++); };
    Linear_fitting_population p(o);
    p.run(shared(make_settings(plane(), 40, "y = f(x, z, w)")), 0, 1, 2);
    EXPECT_TRUE(p.should_stop());
    EXPECT_LE(*ticks, 30);
    EXPECT_LE(p.models_tried(), 20);
}

TEST(Linear_fitting, PausingFromAnotherThreadEndsTheWorkerPromptly) {
    const auto s = shared(make_settings(plane(), 40, "y = f(x, z, w)"));
    Linear_fitting_population::Options o;
    o.seed = 3;
    o.idle_priority = false;
    Linear_fitting_population p(o);
    p.prepare_run();
    EXPECT_TRUE(p.running());
    auto done = std::async(std::launch::async, [&] { p.run(s, 0, 1, 600); });
    // Wait for the first model to come out, then pause.
    evo::Solution_item first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!p.output().wait_pop_for(first, std::chrono::milliseconds(50)))
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    p.request_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    EXPECT_FALSE(p.running());
}

TEST(Linear_fitting, AStopRequestedBeforeThePreparedRunStartsIsKept) {
    Linear_fitting_population p(still_options());
    p.prepare_run();
    p.request_stop();
    p.run(one_term(), 0, 1, 30);
    EXPECT_LE(p.models_tried(), 1);
    // The constant model is offered before the first model is counted.
    EXPECT_LE(p.front().size(), 1u);
}

TEST(Linear_fitting, ARunAgainKeepsTheFrontAndCountsAnew) {
    Linear_fitting_population p(still_options());
    p.run(one_term(), 0, 1, 30);
    const std::int64_t models = p.models_tried();
    const std::size_t front = p.front().size();
    const std::size_t queued = p.output().size();
    p.run(one_term(), 0, 1, 30);
    EXPECT_EQ(p.models_tried(), models);
    // The same models tie with the entries they made the first time.
    EXPECT_EQ(p.front().size(), front);
    EXPECT_EQ(p.output().size(), queued);
}

}  // namespace

namespace {

TEST(Linear_fitting, ResetMakesItFreshAndTheSameSeedRepeatsTheRun) {
    Linear_fitting_population p(still_options());
    p.set_first_model(3);
    p.run(one_term(), 1, 2, 30);
    const std::size_t queued = p.output().size();
    const evo::Solution_front front = p.front();
    p.reset();
    EXPECT_TRUE(p.front().empty());
    EXPECT_EQ(p.output().size(), 0u);
    EXPECT_EQ(p.models_tried(), 0);
    EXPECT_EQ(p.function_index(), -1);
    EXPECT_FALSE(p.should_stop());

    // Same seed, same slice and first model: the same front, program for
    // program.
    p.set_first_model(3);
    p.run(one_term(), 1, 2, 30);
    EXPECT_EQ(p.output().size(), queued);
    ASSERT_EQ(p.front().size(), front.size());
    for (std::size_t i = 0; i < front.size(); ++i) {
        EXPECT_EQ(p.front().front[i].object.encoding, front.front[i].object.encoding);
        EXPECT_EQ(p.front().front[i].metrics, front.front[i].metrics);
    }
}

}  // namespace

// A rational model whose denominator changes sign between two rows has a
// pole there: one that only comes close to the rows fits them and nothing
// in between, so it is no model. With the rows on one side of the pole the
// same fit is kept; a model that gives every row exactly keeps its pole
// (the data come from it).
TEST(Linear_fitting, RationalModelsWithAPoleBetweenRowsAreRejected) {
    // x in [0, 1.5] and [2.5, 4] around the pole at 2, or in [2.5, 5.5].
    const auto around = [](int r) { return r < 20 ? 1.5 * r / 19.0 : 2.5 + 1.5 * (r - 20) / 19.0; };
    const auto beside = [](int r) { return 2.5 + 3.0 * r / 39.0; };
    const struct {
        const char* name;
        std::function<double(int)> x;
        double noise;
        double below, above;
    } cases[] = {{"pole between rows, close fit", around, 1e-3, 1e-2, inf},
                 {"no pole in range, close fit", beside, 1e-3, 0.0, 1e-2},
                 {"pole between rows, exact", around, 0.0, 0.0, 1e-9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = c.x;
        const double noise = c.noise;
        const auto y = [x, noise](int r) { return 2.0 * x(r) / (x(r) - 2.0) + noise * scattered(r, 7); };
        const auto s = shared(make_settings({{"x", x}, {"y", y}}, 40, "y = f(x)"));
        auto population = stopping_after(3000);
        population->run(s, 0, 1, 30);
        double best = inf;
        for (const auto& item : population->front().front) best = std::min(best, item.metrics[0]);
        EXPECT_GT(best, c.below);
        EXPECT_LT(best, c.above);
    }
}
