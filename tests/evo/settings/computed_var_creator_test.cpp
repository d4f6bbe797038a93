/*
 * Tests Computed_var_creator, a mutator run through apply_mutator that turns sub-expressions into
 * new variable columns. The new column is added to the context and filled in both the received and
 * the prepared data set, so the search sees it as a plain input. The tests check the textual
 * names, reuse of an existing column, statistics and hashes, padding of short estimates, and the
 * cases it must leave alone. They also check the finite-difference and spline derivative
 * estimators that fill D columns, series by series.
 */
#include "evo/settings/computed_var_creator.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/kernels.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/printer.hpp"

namespace {

using namespace math;
using evo::Computed_var_creator;

// Marks missing abscissas or values in point tables and the NaN results expected back.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

// Indices 0, 1 and 2 match the names t, y and z set by tyz_context, so var(3) and var(4) name the
// first columns the creator appends.
Expression var(int i) { return make_variable(i); }
Expression t() { return var(0); }
Expression y() { return var(1); }
Expression z() { return var(2); }
Expression n(std::int32_t v) { return make_integer(v); }
// Builds any operator node from its id, such as equation_equal, D, density or contains, without a
// dedicated factory.
Expression node(op::OP_ID id, std::vector<Expression> args = {}) { return Expression(Op(id), std::move(args)); }
Expression eq(Expression a, Expression b) { return node(op::equation_equal, {std::move(a), std::move(b)}); }
// Function index 0 is the single unknown function the context declares, so every f(...) call
// refers to it.
Expression f(std::vector<Expression> a) { return Expression(Op::make_function(0), std::move(a)); }
Expression log_(Expression a) { return make_log(std::move(a)); }
Expression D(std::vector<Expression> a) { return node(op::D, std::move(a)); }

// NaN never compares equal to itself, so a log of the negative z entry would fail a plain equality
// check.
bool same_or_both_nan(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

/// Variables t, y, z and `extra` more named as given; one unknown function;
/// three raw variables counted explicitly, as the data preparation sets them.
Context tyz_context(const std::vector<std::string>& extra = {}) {
    Context c;
    c.variable_names = {"t", "y", "z"};
    c.variable_names.insert(c.variable_names.end(), extra.begin(), extra.end());
    // num_inputs is kept equal to the name count; expect_consistent checks that this still holds
    // after the creator appends columns.
    c.num_inputs = static_cast<std::int32_t>(c.variable_names.size());
    // Lists every index from 0 to n-1, so after a column is added the last entry must be the new
    // index.
    for (std::size_t i = 0; i < c.variable_names.size(); ++i) c.allowed_raw_vars.push_back(std::int32_t(i));
    c.num_functions = 1;
    c.function_context.resize(1);
    c.function_context[0].variable_names = {"_0"};
    c.function_context[0].num_inputs = 1;
    // The function context has one input named "_0" with raw variable -1; expect_consistent later
    // checks only its num_raw_variables.
    c.function_context[0].allowed_raw_vars = {-1};
    // Called last so it receives the final variable count, including any extra names.
    c.set_history(0, static_cast<std::int32_t>(c.variable_names.size()));
    return c;
}

/// Series of the given lengths; column j of row r holds (j + 1) * (r + 1) +
/// shift, except that z (column 2) is -1 on row 1 so log(z) has a NaN.
Data_set table(const std::vector<int>& lengths, int columns, double shift) {
    Data_set d;
    for (int rows : lengths) {
        Data_series s;
        s.x.resize(columns, rows);
        for (int j = 0; j < columns; ++j)
            for (int r = 0; r < rows; ++r) s.x[j][r] = (j + 1) * (r + 1) + shift;
        // Guarded so narrow or one-row tables keep the formula everywhere; it puts one negative z
        // in each longer series.
        if (columns > 2 && rows > 1) s.x[2][1] = -1;
        d.series.push_back(std::move(s));
    }
    // Fills x_stats; expect_consistent compares these stored stats with a fresh recomputation
    // after the creator runs.
    d.compute_stats();
    return d;
}

/// The received data and a prepared copy that differs in rows and values,
/// so each set must be filled from its own rows.
struct Fixture {
    Context context = tyz_context();
    // Two series of 6 and 3 rows, while working has 5 and 2 rows and a 0.5 shift, so filling a set
    // from the other's rows breaks lengths or values.
    Data_set data = table({6, 3}, 3, 0.0);
    Data_set working = table({5, 2}, 3, 0.5);
};

// Checks the invariants a new column must keep: name, input and raw-variable counts in the context
// and every function context, well-formed data, a column count equal to the name count, and
// x_stats up to date.
void expect_consistent(const Context& c, const Data_set& d) {
    const std::size_t names = c.variable_names.size();
    EXPECT_EQ(c.num_inputs, std::int32_t(names));
    ASSERT_EQ(c.allowed_raw_vars.size(), names);
    EXPECT_EQ(c.allowed_raw_vars.back(), std::int32_t(names - 1));
    EXPECT_EQ(c.num_raw_variables, std::int32_t(names));
    for (const auto& fc : c.function_context) EXPECT_EQ(fc.num_raw_variables, std::int32_t(names));
    EXPECT_TRUE(d.well_formed());
    EXPECT_EQ(std::size_t(d.columns()), names);
    EXPECT_EQ(d.x_stats.size(), names);
    // A copy recomputes its statistics; a column appended without updated x_stats makes the
    // comparison fail.
    Data_set fresh = d;
    fresh.compute_stats();
    EXPECT_EQ(d.x_stats, fresh.x_stats);
}

TEST(ComputedVarCreator, LogOfAnInputBecomesAColumnFilledInBothDataSets) {
    Fixture fx;
    // Hashes are taken before mutation; both must change once a column is appended.
    const std::string data_hash = fx.data.hash, working_hash = fx.working.hash;
    Expression target = eq(y(), f({log_(z())}));
    Computed_var_creator creator(fx.context, fx.data, fx.working, false);
    apply_mutator(target, creator);

    EXPECT_TRUE(creator.changed());
    // Only the argument inside f becomes var(3); the plain y on the left side stays as it is.
    EXPECT_EQ(target, eq(y(), f({var(3)})));
    ASSERT_EQ(fx.context.variable_names.size(), 4u);
    // The name is the printed sub-expression wrapped in parentheses.
    EXPECT_EQ(fx.context.variable_names[3], "(log(z))");
    for (const Data_set* d : {&fx.data, &fx.working}) {
        expect_consistent(fx.context, *d);
        for (const auto& s : d->series)
            for (int r = 0; r < s.rows(); ++r) {
                SCOPED_TRACE(r);
                // Row by row, column 3 must equal the kernel log of column 2 in both sets, NaN
                // where z is -1.
                EXPECT_TRUE(same_or_both_nan(s.x[3][r], math::kernel::log(s.x[2][r])));
            }
    }
    EXPECT_TRUE(std::isnan(fx.data.series[0].x[3][1]));
    EXPECT_NE(fx.data.hash, data_hash);
    EXPECT_NE(fx.working.hash, working_hash);
    EXPECT_EQ(fx.working.series[0].x[3][0], std::log(3.5));

    // A second expression with the same sub-expression reads the same column.
    Expression second = eq(make_add(y(), t()), f({t(), log_(z())}));
    Computed_var_creator again(fx.context, fx.data, fx.working, false);
    apply_mutator(second, again);
    EXPECT_TRUE(again.changed());
    EXPECT_EQ(second, eq(var(4), f({t(), var(3)})));
    EXPECT_EQ(fx.context.variable_names, (std::vector<std::string>{"t", "y", "z", "(log(z))", "(y + t)"}));
}

TEST(ComputedVarCreator, NamesAreThePlainTextWithTenSignificantDigits) {
    // Inner sub-expressions become columns first, so outer names read them.
    const struct {
        Expression node;
        std::vector<std::string> added;
    } cases[] = {
        {make_multiply(z(), make_constant(0.12345678901234)), {"(z*0.123456789)"}},
        {make_subtract(t(), n(2)), {"(t - 2)"}},
        {make_exp(make_divide(y(), make_constant(3e-12))), {"(y/3e-12)", "(exp((y/3e-12)))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added.back());
        Fixture fx;
        Expression target = eq(y(), f({c.node}));
        Computed_var_creator creator(fx.context, fx.data, fx.working, false);
        apply_mutator(target, creator);
        std::vector<std::string> want = {"t", "y", "z"};
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(fx.context.variable_names, want);
        // The outermost new column, always the last name, replaces the whole argument of f.
        EXPECT_EQ(target, eq(y(), f({var(int(want.size()) - 1)})));
    }
}

TEST(ComputedVarCreator, WholeDataOperatorsSeeTheStatisticsOfEarlierColumns) {
    Fixture fx;
    // density scales by the column's iqr, which the new column must have.
    Expression target = eq(y(), f({log_(z()), node(op::density, {log_(z())})}));
    Computed_var_creator creator(fx.context, fx.data, fx.working, false);
    apply_mutator(target, creator);
    ASSERT_EQ(target, eq(y(), f({var(3), var(4)})));
    // An iqr other than 1.0 makes sure a density using default statistics would give different
    // values.
    ASSERT_NE(fx.data.x_stats[3].iqr, 1.0);
    const Expression density = node(op::density, {var(3)});
    for (const Data_set* d : {&fx.data, &fx.working}) {
        expect_consistent(fx.context, *d);
        for (std::size_t s = 0; s < d->series.size(); ++s)
            for (int r = 0; r < d->series[s].rows(); ++r)
                EXPECT_TRUE(same_or_both_nan(d->series[s].x[4][r], evaluate_tree(density, *d, int(s), r, fx.context)));
    }
}

TEST(ComputedVarCreator, ReusesTheFirstVariableNamedLikeTheTextOrTheName) {
    const struct {
        std::vector<std::string> extra;
        int want;
    } cases[] = {
        {{"log(z)"}, 3},
        {{"(log(z))"}, 3},
        {{"w", "(log(z))", "log(z)"}, 4},
        {{"log(z) "}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.back());
        const int columns = 3 + int(c.extra.size());
        Context context = tyz_context(c.extra);
        Data_set data = table({4}, columns, 0), working = table({3}, columns, 0);
        Expression target = eq(y(), f({log_(z())}));
        // Reuse is not creation, so it happens with plain columns forbidden.
        Computed_var_creator creator(context, data, working, true);
        apply_mutator(target, creator);
        if (c.want < 0) {
            EXPECT_FALSE(creator.changed());
            EXPECT_EQ(target, eq(y(), f({log_(z())})));
        } else {
            EXPECT_TRUE(creator.changed());
            EXPECT_EQ(target, eq(y(), f({var(c.want)})));
        }
        // No case adds a name or a column, since reuse only points to an existing one.
        EXPECT_EQ(context.variable_names.size(), std::size_t(columns));
        EXPECT_EQ(data.columns(), columns);
    }
}

TEST(ComputedVarCreator, LeavesPatternsFunctionCallsAndLeavesAlone) {
    const Expression cases[] = {
        eq(y(), f({node(op::contains, {t(), log_(z())})})),
        eq(y(), f({node(op::contains_op, {t(), log_(z())})})),
        node(op::contains, {t(), log_(z())}),
        eq(log_(f({z()})), y()),
        eq(y(), make_add(f({t()}), make_multiply(f({z()}), make_constant(2.5)))),
        eq(D({f({t()}), t()}), z()),
        eq(y(), f({t(), z(), n(3), make_constant(1.5)})),
    };
    for (const auto& c : cases) {
        Fixture fx;
        SCOPED_TRACE(print_plain(c, fx.context, "%.10g"));
        Expression e = c;
        Computed_var_creator creator(fx.context, fx.data, fx.working, false);
        apply_mutator(e, creator);
        // Unchanged text, changed() false, and no new names or columns in either set.
        EXPECT_EQ(e, c);
        EXPECT_FALSE(creator.changed());
        EXPECT_EQ(fx.context.variable_names.size(), 3u);
        EXPECT_EQ(fx.data.columns(), 3);
        EXPECT_EQ(fx.working.columns(), 3);
    }
}

TEST(ComputedVarCreator, ForbiddingPlainColumnsStillAllowsDerivatives) {
    Fixture fx;
    // With plain columns forbidden, log(z) stays, but D(y, t) still becomes column 3, named "(D(y,
    // t))".
    Expression target = eq(y(), f({log_(z()), D({y(), t()})}));
    Computed_var_creator creator(fx.context, fx.data, fx.working, true);
    apply_mutator(target, creator);
    EXPECT_TRUE(creator.changed());
    EXPECT_EQ(target, eq(y(), f({log_(z()), var(3)})));
    EXPECT_EQ(fx.context.variable_names, (std::vector<std::string>{"t", "y", "z", "(D(y, t))"}));
    expect_consistent(fx.context, fx.data);
    expect_consistent(fx.context, fx.working);
}

/// Records what the creator asks and answers order * 100 + series * 10 + row.
struct Recording_estimator {
    struct Call {
        const Data_set* data;
        Expression e, t;
        int order;
    };
    // Points to a vector owned by the test, which must outlive the creator's calls.
    std::vector<Call>* calls;
    std::vector<std::vector<double>> operator()(const Data_set& d, const Expression& e, const Expression& t,
                                                int order, const Context&) const {
        calls->push_back({&d, e, t, order});
        std::vector<std::vector<double>> out(d.series.size());
        for (std::size_t s = 0; s < out.size(); ++s)
            for (int r = 0; r < d.series[s].rows(); ++r) out[s].push_back(order * 100 + double(s) * 10 + r);
        return out;
    }
};

TEST(ComputedVarCreator, DerivativeNodesTakeDefaultsAndAClampedOrder) {
    const struct {
        Expression node;
        Expression want_t;
        int want_order;
    } cases[] = {
        {D({y()}), t(), 1},
        {D({y(), z()}), z(), 1},
        {D({y(), z(), n(3)}), z(), 3},
        {D({y(), z(), n(10)}), z(), 10},
        {D({y(), z(), n(11)}), z(), 10},
        {D({y(), z(), n(2147483647)}), z(), 10},
        {D({y(), z(), n(0)}), z(), 1},
        {D({y(), z(), n(-4)}), z(), 1},
        {D({y(), z(), make_constant(2.0)}), z(), 2},
        // A fractional order is cut like the integer field would hold it.
        {D({y(), z(), make_constant(2.6)}), z(), 2},
        {D({y(), z(), make_constant(10.9)}), z(), 10},
        {D({y(), z(), make_constant(0.7)}), z(), 1},
    };
    for (const auto& c : cases) {
        Fixture fx;
        SCOPED_TRACE(print_plain(c.node, fx.context, "%.10g"));
        // The expected name is the printed node in parentheses, as for any other column.
        const std::string name = "(" + print_plain(c.node, fx.context, "%.10g") + ")";
        std::vector<Recording_estimator::Call> calls;
        Expression target = eq(f({t()}), c.node);
        Computed_var_creator creator(fx.context, fx.data, fx.working, false, Recording_estimator{&calls});
        apply_mutator(target, creator);

        EXPECT_TRUE(creator.changed());
        EXPECT_EQ(target, eq(f({t()}), var(3)));
        EXPECT_EQ(fx.context.variable_names.back(), name);
        // One estimator call per data set: first the received data, then the working copy.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].data, &fx.data);
        EXPECT_EQ(calls[1].data, &fx.working);
        for (const auto& call : calls) {
            EXPECT_EQ(call.e, y());
            EXPECT_EQ(call.t, c.want_t);
            EXPECT_EQ(call.order, c.want_order);
        }
        for (const Data_set* d : {&fx.data, &fx.working}) {
            expect_consistent(fx.context, *d);
            for (std::size_t s = 0; s < d->series.size(); ++s)
                for (int r = 0; r < d->series[s].rows(); ++r)
                    EXPECT_EQ(d->series[s].x[3][r], c.want_order * 100 + double(s) * 10 + r);
        }
    }
}

TEST(ComputedVarCreator, DerivativeOfAComputedColumnSeesThatColumn) {
    Fixture fx;
    std::vector<Recording_estimator::Call> calls;
    // log(y) becomes var(3) first, so the estimator is asked to differentiate var(3), and the D
    // column becomes var(4).
    Expression target = eq(y(), f({D({log_(y()), z(), n(2)})}));
    Computed_var_creator creator(fx.context, fx.data, fx.working, false, Recording_estimator{&calls});
    apply_mutator(target, creator);
    EXPECT_EQ(target, eq(y(), f({var(4)})));
    EXPECT_EQ(fx.context.variable_names,
              (std::vector<std::string>{"t", "y", "z", "(log(y))", "(D((log(y)), z, 2))"}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].e, var(3));
    expect_consistent(fx.context, fx.data);
}

TEST(ComputedVarCreator, MisshapenEstimatesArePaddedWithNan) {
    Fixture fx;
    // One short column for two series.
    auto short_answer = [](const Data_set&, const Expression&, const Expression&, int, const Context&) {
        return std::vector<std::vector<double>>{{7.0, 8.0}};
    };
    Expression target = eq(D({y()}), f({t()}));
    Computed_var_creator creator(fx.context, fx.data, fx.working, false, short_answer);
    apply_mutator(target, creator);
    for (const Data_set* d : {&fx.data, &fx.working}) {
        expect_consistent(fx.context, *d);
        const auto& s0 = d->series[0].x[3];
        EXPECT_EQ(s0[0], 7.0);
        EXPECT_EQ(s0[1], 8.0);
        // Rows past the answer's length are filled with NaN.
        for (int r = 2; r < s0.size(); ++r) EXPECT_TRUE(std::isnan(s0[r]));
        // A series missing from the answer is all NaN.
        for (double v : d->series[1].x[3]) EXPECT_TRUE(std::isnan(v));
    }
}

TEST(ComputedVarCreator, AddsNothingWhenTheDataDoesNotMatchTheContext) {
    Context context = tyz_context();
    // The working set has only two columns while the context names three, so no column can be
    // filled in both.
    Data_set data = table({4}, 3, 0), narrow = table({4}, 2, 0);
    Expression target = eq(y(), f({log_(z()), D({y()})}));
    const Expression before = target;
    Computed_var_creator creator(context, data, narrow, false);
    apply_mutator(target, creator);
    EXPECT_EQ(target, before);
    EXPECT_FALSE(creator.changed());
    // Both nodes are reported, so the caller knows the search will not see
    // them as columns.
    EXPECT_EQ(creator.unreplaced(), (std::vector<std::string>{"(log(z))", "(D(y))"}));
    EXPECT_EQ(data.columns(), 3);
    EXPECT_EQ(narrow.columns(), 2);
    EXPECT_EQ(context.variable_names.size(), 3u);
}

TEST(ComputedVarCreator, OneDataSetPassedTwiceGetsOneColumn) {
    Context context = tyz_context();
    Data_set data = table({4, 2}, 3, 0);
    Expression target = eq(y(), f({log_(z())}));
    // The same object passed as both sets must gain exactly one column, which expect_consistent
    // checks against the four names.
    Computed_var_creator creator(context, data, data, false);
    apply_mutator(target, creator);
    expect_consistent(context, data);
    EXPECT_EQ(data.series[0].x[3][2], math::kernel::log(data.series[0].x[2][2]));
}

// ---- The finite-difference estimator ------------------------------------------

/// One series with t in column 0 and e in column 1.
Data_set points(const std::vector<std::pair<double, double>>& te) {
    Data_set d;
    Data_series s;
    s.x.resize(2, int(te.size()));
    for (std::size_t r = 0; r < te.size(); ++r) {
        s.x[0][int(r)] = te[r].first;
        s.x[1][int(r)] = te[r].second;
    }
    d.series.push_back(std::move(s));
    d.compute_stats();
    return d;
}

TEST(FiniteDifferenceDerivative, IsExactForQuadraticsOnUnevenUnsortedAbscissas) {
    const Context context = tyz_context();
    // e = t^2 - 3t; a row with e missing, one with t missing.
    const std::vector<double> ts = {2, 0, 3.5, 0.5, 5, 1.5, 4, 2.75};
    std::vector<std::pair<double, double>> te;
    for (double x : ts) te.emplace_back(x, x * x - 3 * x);
    // Row 6 loses its e, yet it still expects 2*4-3 = 5, so a row without e is estimated from the
    // others.
    te[6].second = nan_;
    // Only the appended row, which has no t, must come back NaN.
    te.emplace_back(nan_, 1.0);
    const Data_set d = points(te);
    const struct {
        int order;
        double (*want)(double);
    } cases[] = {
        {1, [](double x) { return 2 * x - 3; }},
        {2, [](double) { return 2.0; }},
        {3, [](double) { return 0.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        // Order 3 of a quadratic must be 0 at every row that has an abscissa.
        const auto out = evo::finite_difference_derivative(d, var(1), var(0), c.order, context);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), te.size());
        for (std::size_t r = 0; r + 1 < te.size(); ++r) EXPECT_NEAR(out[0][r], c.want(te[r].first), 1e-9) << r;
        EXPECT_TRUE(std::isnan(out[0].back()));
    }
}

TEST(FiniteDifferenceDerivative, HandlesRepeatedAndTooFewPoints) {
    const Context context = tyz_context();
    const struct {
        const char* what;
        std::vector<std::pair<double, double>> te;
        std::vector<double> want;
    } cases[] = {
        {"two points give their slope", {{1, 1}, {3, 5}}, {2, 2}},
        {"repeated abscissas are averaged", {{0, 0}, {1, 1}, {1, 3}, {2, 4}}, {2, 2, 2, 2}},
        {"one distinct abscissa has no slope", {{1, 1}, {1, 2}, {nan_, 3}}, {nan_, nan_, nan_}},
        {"no points", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = evo::finite_difference_derivative(points(c.te), var(1), var(0), 1, context);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), c.want.size());
        for (std::size_t r = 0; r < c.want.size(); ++r) EXPECT_TRUE(same_or_both_nan(out[0][r], c.want[r])) << r;
    }
}

TEST(FiniteDifferenceDerivative, WorksSeriesBySeries) {
    const Context context = tyz_context();
    Data_set d = points({{0, 0}, {1, 1}, {2, 2}});
    Data_set other = points({{0, 10}, {1, 7}, {2, 4}, {3, 1}});
    d.series.push_back(other.series[0]);
    d.compute_stats();
    const auto out = evo::finite_difference_derivative(d, var(1), var(0), 1, context);
    // Slopes 1 and -3 stay in their own series, with no difference taken across the boundary.
    EXPECT_EQ(out, (std::vector<std::vector<double>>{{1, 1, 1}, {-3, -3, -3, -3}}));
}

TEST(ComputedVarCreator, FiniteDifferenceEstimatorFillsSecondDerivative) {
    Context context = tyz_context();
    Data_set data = table({6, 4}, 3, 0);
    for (auto& s : data.series)
        for (int r = 0; r < s.rows(); ++r) s.x[1][r] = s.x[0][r] * s.x[0][r];
    data.compute_stats();
    Data_set working = data;
    Expression target = eq(f({t()}), D({y(), t(), n(2)}));
    // The free estimator function is passed directly in place of the default.
    Computed_var_creator creator(context, data, working, false, evo::finite_difference_derivative);
    apply_mutator(target, creator);
    for (const Data_set* d : {&data, &working})
        for (const auto& s : d->series)
            for (double v : s.x[3]) EXPECT_NEAR(v, 2.0, 1e-9);
}

}  // namespace

namespace {

TEST(SplineDerivative, EachSeriesKeepsItsOwnCurve) {
    // Two experiments over the same times: y = t^2 and y = -t^2.
    const Context context = tyz_context();
    Data_set d;
    for (double sign : {1.0, -1.0}) {
        Data_series s;
        // 60 rows with t from 0 to 5.9 in steps of 0.1; column z is zero throughout.
        s.x.resize(3, 60);
        for (int r = 0; r < 60; ++r) {
            s.x[0][r] = r * 0.1;
            s.x[1][r] = sign * r * 0.1 * r * 0.1;
            s.x[2][r] = 0;
        }
        d.series.push_back(std::move(s));
    }
    d.compute_stats();
    const auto first = evo::spline_derivative(d, y(), t(), 1, context);
    const auto second = evo::spline_derivative(d, y(), t(), 2, context);
    ASSERT_EQ(first.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        const double sign = s == 0 ? 1 : -1;
        ASSERT_EQ(first[s].size(), 60u);
        // Three rows at each end are skipped; inside, the first derivative must be within 1e-3 and
        // the second within 1e-2.
        for (int r = 3; r < 57; ++r) {
            EXPECT_NEAR(first[s][std::size_t(r)], sign * 2 * r * 0.1, 1e-3) << s << " " << r;
            EXPECT_NEAR(second[s][std::size_t(r)], sign * 2, 1e-2) << s << " " << r;
        }
    }
}

TEST(SplineDerivative, RowsWithoutAnAbscissaAreNan) {
    const Context context = tyz_context();
    Data_set d = table({8}, 3, 0);
    // Row 3 loses its abscissa and must come back NaN, while its neighbours still get a slope.
    d.series[0].x[0][3] = nan_;
    d.compute_stats();
    const auto out = evo::spline_derivative(d, y(), t(), 1, context);
    EXPECT_TRUE(std::isnan(out[0][3]));
    EXPECT_NEAR(out[0][5], 2.0, 1e-6);  // y = 2t + const in the fixture
    Data_set empty;
    // A data set with no series gives an empty result.
    EXPECT_TRUE(evo::spline_derivative(empty, y(), t(), 1, context).empty());
}

}  // namespace
