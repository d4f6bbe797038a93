/*
 * Tests the rules behind a solution's complexity score. nesting_allowed answers from a table
 * whether operator child may sit as operand k of operator parent, directly or not.
 * nesting_penalised applies that to the instructions a program's result depends on.
 * equation_in_use follows the target's calls into each called program and onward only through the
 * inputs it reads. solution_complexity adds the operator costs of each program in use, in that
 * function's own context, and charges penalised programs more.
 */
#include "evo/engine/solution_complexity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"

namespace {

using evo::Solution;
using math::Bytecode;
using math::Expression;
using math::Op;
using math::RegisterOp;
namespace op = math::op;

RegisterOp var(int x) { return RegisterOp(Op::make_variable(x)); }
RegisterOp num(double v) { return RegisterOp(Op::make_constant(v)); }
// Takes a raw id so unknown operators can be built, and a third register for three-operand
// instructions such as if_.
RegisterOp ins(int id, int r0 = 0, int r1 = 0, int r2 = 0) { return RegisterOp(Op(op::OP_ID(id)), r0, r1, r2); }

// call builds a call to function f with the given arguments; equation builds left = right.
Expression call(int f, std::vector<Expression> args) { return Expression(Op::make_function(f), std::move(args)); }
Expression x(int i) { return math::make_variable(i); }
Expression equation(Expression left, Expression right) {
    return Expression(op::equation_equal, std::move(left), std::move(right));
}

TEST(Nesting, AllowedPairsFollowTheTable) {
    // Ids are plain table numbers; a pair can differ with direct set or not, as 9 under 9 does,
    // and ids -1 and 200 are refused.
    const struct { int parent, k, child; bool direct, allowed; } cases[] = {
        {7, 0, 2, true, true},     {7, 0, 7, true, false},    {7, 0, 9, true, true},
        {7, 0, 45, true, true},    {7, 0, 47, true, false},   {7, 0, 6, true, false},
        {33, 0, 5, false, true},   {11, 1, 11, true, false},  {10, 0, 73, true, true},
        {9, 0, 9, true, false},    {9, 0, 9, false, true},    {9, 0, 7, true, true},
        {12, 0, 11, true, true},   {12, 0, 12, true, false},  {14, 0, 6, true, true},
        {15, 0, 2, true, true},    {15, 0, 0, true, false},   {15, 0, 35, true, true},
        {15, 0, 43, true, true},   {15, 0, 44, true, false},  {15, 0, 0, false, true},
        {15, 1, 0, true, true},    {15, 0, 74, true, true},   {23, 0, 23, true, true},
        {23, 0, 7, true, false},   {43, 0, 26, false, true},  {24, 0, 9, true, true},
        {25, 0, 23, true, false},  {29, 0, 7, true, true},    {29, 1, 1, true, true},
        {29, 1, 2, false, false},  {35, 0, 15, true, false},  {38, 1, 34, false, false},
        {36, 0, 43, true, true},   {27, 0, 7, true, true},    {42, 0, 15, true, true},
        {17, 0, 7, true, true},    {44, 0, 7, true, true},    {78, 0, 12, true, true},
        {3, 0, 7, true, true},     {21, 0, 0, true, false},   {60, 0, 0, true, false},
        {48, 0, 0, true, false},   {27, 0, 22, true, false},  {44, 0, 61, true, false},
        {44, 0, 200, true, false}, {-1, 0, 0, true, false},   {7, 0, 75, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.parent) + "/" + std::to_string(c.k) + " <- " + std::to_string(c.child) +
                     (c.direct ? " direct" : ""));
        EXPECT_EQ(evo::nesting_allowed(c.parent, c.k, c.child, c.direct), c.allowed);
    }
}

TEST(Nesting, PenalisedProgramsLookThroughLiveSubPrograms) {
    // Only instructions feeding the last one count, so nesting left dead under exp(x) is ignored,
    // and registers outside the program give no penalty.
    const struct { const char* what; Bytecode program; bool penalised; } cases[] = {
        {"sin(x)", Bytecode({var(0), ins(op::sin, 0)}), false},
        {"sin(sin(x))", Bytecode({var(0), ins(op::sin, 0), ins(op::sin, 1)}), true},
        {"sin(x + c)", Bytecode({var(0), num(1), ins(op::add, 0, 1), ins(op::sin, 2)}), false},
        {"sin(x / c)", Bytecode({var(0), num(1), ins(op::divide, 0, 1), ins(op::sin, 2)}), true},
        {"sin(x + sin(x))", Bytecode({var(0), ins(op::sin, 0), ins(op::add, 0, 1), ins(op::sin, 2)}), true},
        {"-(-x)", Bytecode({var(0), ins(op::negate, 0), ins(op::negate, 1)}), true},
        {"-(sin(-x))", Bytecode({var(0), ins(op::negate, 0), ins(op::sin, 1), ins(op::negate, 2)}), false},
        {"dead sin(sin(x)) under exp(x)", Bytecode({var(0), ins(op::sin, 0), ins(op::sin, 1), ins(op::exp, 0)}), false},
        {"if(c, x, x)", Bytecode({var(0), num(1), ins(op::if_, 1, 0, 0)}), true},
        {"if(x < c, x, sin(x))",
         Bytecode({var(0), num(1), ins(op::less, 0, 1), ins(op::sin, 0), ins(op::if_, 2, 0, 3)}), false},
        {"mod(x, x)", Bytecode({var(0), ins(op::mod, 0, 0)}), true},
        {"x * sin(sin(x)) with the product on top", Bytecode({var(0), ins(op::sin, 0), ins(op::sin, 1), ins(op::multiply, 0, 2)}), true},
        {"single leaf", Bytecode({var(0)}), false},
        {"empty", Bytecode(), false},
        {"registers out of range", Bytecode({ins(op::sin, 3), ins(op::sin, 1), ins(op::exp, -2)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evo::nesting_penalised(c.program), c.penalised);
    }
}

TEST(Equation_in_use, FollowsCallsThroughTheInputsTheCalleeReads) {
    // y = f0(f1(x0), f3(x0)) + f2(3)
    const Expression target = equation(
        x(0), math::make_add(call(0, {call(1, {x(1)}), call(3, {x(1)})}), call(2, {math::make_integer(3)})));
    // f0 reads its first input only; f1, f2, f3 are leaves.
    const Solution s({Bytecode({var(0), var(1), ins(op::exp, 0)}), Bytecode({var(0)}), Bytecode({num(1)}),
                      Bytecode({var(0)}), Bytecode({num(2)})});
    EXPECT_TRUE(evo::equation_in_use(target, s, 0));
    EXPECT_TRUE(evo::equation_in_use(target, s, 1));
    EXPECT_TRUE(evo::equation_in_use(target, s, 2));
    EXPECT_FALSE(evo::equation_in_use(target, s, 3));  // f0 never reads its second input
    EXPECT_FALSE(evo::equation_in_use(target, s, 4));  // not called

    // When f0 reads nothing, or does not exist, its arguments are not used.
    const Solution constant_f0({Bytecode({num(1)}), Bytecode({var(0)})});
    EXPECT_FALSE(evo::equation_in_use(target, constant_f0, 1));
    // f5 has no program in this two-program solution, so f1 inside its call is unused, while f5
    // itself still counts as in use.
    EXPECT_FALSE(evo::equation_in_use(equation(x(0), call(5, {call(1, {x(1)})})), constant_f0, 1));
    EXPECT_TRUE(evo::equation_in_use(equation(x(0), call(5, {call(1, {x(1)})})), constant_f0, 5));
}

// Two functions with sin costing 2; the expected totals below take a variable as 1.
math::Context sin_costs_two() {
    math::Context c;
    c.num_functions = 2;
    c.op_complexities[op::sin] = 2;
    return c;
}

TEST(Solution_complexity, PenalisedNestingDoublesAndUnusedEquationsCostNothing) {
    const Bytecode sin_sin({var(0), ins(op::sin, 0), ins(op::sin, 1)});  // 1 + 2 + 2 = 5
    const Bytecode sin_x({var(0), ins(op::sin, 0)});                     // 3
    const math::Context context = sin_costs_two();
    const Expression y_f0 = equation(x(0), call(0, {x(1)}));
    // sin(sin(x)) is penalised, so it scores 12 against its plain sum of 5.
    EXPECT_EQ(evo::solution_complexity(Solution({sin_sin}), y_f0, context), 12.0);
    // The same program as f1 costs nothing, since y_f0 never calls f1.
    EXPECT_EQ(evo::solution_complexity(Solution({sin_x, sin_sin}), y_f0, context), 3.0);
    const Expression y_f0_f1 = equation(x(0), math::make_add(call(0, {x(1)}), call(1, {x(1)})));
    // Both are called: 3 for f0 plus 12 for the penalised f1.
    EXPECT_EQ(evo::solution_complexity(Solution({sin_x, sin_sin}), y_f0_f1, context), 15.0);
    // No call reaches any equation.
    EXPECT_EQ(evo::solution_complexity(Solution({sin_x, sin_sin}), equation(x(0), x(1)), context), 0.0);
    // An empty solution and an empty program for f0 both score 0.
    EXPECT_EQ(evo::solution_complexity(Solution(), y_f0, context), 0.0);
    EXPECT_EQ(evo::solution_complexity(Solution({Bytecode()}), y_f0, context), 0.0);
}

TEST(Solution_complexity, EachEquationUsesItsFunctionsContext) {
    math::Context context = sin_costs_two();
    // Each function gets its own copy of the outer context, and only f1's copy raises sin to 10.
    context.function_context.resize(2, context);
    context.function_context[1].op_complexities[op::sin] = 10;
    const Bytecode sin_x({var(0), ins(op::sin, 0)});
    const Expression target = equation(x(0), math::make_add(call(0, {x(1)}), call(1, {x(1)})));
    // f0's sin_x costs 1 + 2 = 3 and f1's costs 1 + 10 = 11.
    EXPECT_EQ(evo::solution_complexity(Solution({sin_x, sin_x}), target, context), 3.0 + 11.0);
}

}  // namespace
