#pragma once
// Settings built in code for the variation tests: inputs x0, x1 and y, a
// target calling one or two unknown functions, and the operator list of
// each function given as ids.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/expression.hpp"

namespace variation_test {

namespace op = math::op;
using math::Bytecode;
using math::Expression;
using math::Op;
using math::RegisterOp;

inline Expression x(int i) { return math::make_variable(i); }
inline Expression call(int f, std::vector<Expression> args) {
    return Expression(Op::make_function(f), std::move(args));
}
inline Expression equation(Expression left, Expression right) {
    return Expression(op::equation_equal, std::move(left), std::move(right));
}

// Instruction builders.
inline RegisterOp var(int i) { return RegisterOp(Op::make_variable(i)); }
inline RegisterOp num(double v) { return RegisterOp(Op::make_constant(v)); }
inline RegisterOp whole(std::int32_t v) { return RegisterOp(Op::make_integer(v)); }
inline RegisterOp ins(op::OP_ID id, int r0 = 0, int r1 = 0, int r2 = 0) { return RegisterOp(Op(id), r0, r1, r2); }

/// The operators new settings enable: constant, variable, add ... cos.
inline std::vector<op::OP_ID> default_ops() {
    return {op::constant, op::variable, op::add, op::subtract, op::multiply, op::divide, op::sin, op::cos};
}

/// One function of the target: its operators and how many inputs it has.
struct Function {
    std::vector<op::OP_ID> ops;
    int inputs = 2;
};

/// Columns x0, x1, y: `series` series of `rows` rows each, x0 and x1 spread
/// over [-2, 2] and [-1, 3] without a pattern, y = 3 x0 - 2 x1 + 0.5.
inline math::Data_set line_data(int rows, int series = 1, const std::string& hash = "variation") {
    math::Data_set d;
    for (int s = 0; s < series; ++s) {
        math::Data_series out;
        out.x.resize(3, rows);
        for (int r = 0; r < rows; ++r) {
            const double a = -2 + 4 * ((r * 37 + s * 11) % 101) / 100.0;
            const double b = -1 + 4 * ((r * 53 + s * 7 + 13) % 97) / 96.0;
            out.x[0][r] = a;
            out.x[1][r] = b;
            out.x[2][r] = 3 * a - 2 * b + 0.5;
        }
        d.series.push_back(std::move(out));
    }
    d.compute_stats();
    d.hash = hash;
    return d;
}

/// Settings for `target` whose function i has functions[i]; all three data
/// sets hold `data`; history depth `history` over the three raw variables.
inline evo::Settings make_settings(const Expression& target, const std::vector<Function>& functions,
                                   const math::Data_set& data, int length = 32, int history = 0) {
    evo::Settings s;
    s.context.variable_names = {"x0", "x1", "y"};
    s.context.num_inputs = 3;
    s.context.allowed_raw_vars = {0, 1, 2};
    s.context.num_functions = std::int32_t(functions.size());
    s.context.function_context.resize(functions.size());
    s.function_options.resize(functions.size());
    for (std::size_t i = 0; i < functions.size(); ++i) {
        math::Context& fc = s.context.function_context[i];
        fc.num_inputs = functions[i].inputs;
        for (int j = 0; j < functions[i].inputs; ++j) {
            fc.variable_names.push_back("x" + std::to_string(j));
            fc.allowed_raw_vars.push_back(j);
        }
        evo::Function_options& fo = s.function_options[i];
        for (auto& o : fo.ops) o.enabled = false;
        for (op::OP_ID id : functions[i].ops) fo.ops[std::size_t(id)].enabled = true;
    }
    s.apply_building_blocks();
    s.context.set_history(history, 3);
    s.target = target;
    s.data = data;
    s.working_data = data;
    s.training_data = data;
    s.validation_data = data;
    s.max_expression_size = length;
    return s;
}

/// y = f0(x0, x1) with the given operators.
inline evo::Settings one_function(const std::vector<op::OP_ID>& ops, int length = 32, int history = 0,
                                  const math::Data_set& data = line_data(64)) {
    return make_settings(equation(x(2), call(0, {x(0), x(1)})), {{ops, 2}}, data, length, history);
}

/// A program padded in front with copies of x0 to `length` instructions;
/// the program's own registers move up accordingly.
inline Bytecode padded(std::vector<RegisterOp> body, int length) {
    const int pad = length - int(body.size());
    std::vector<RegisterOp> ops(std::size_t(pad > 0 ? pad : 0), var(0));
    for (RegisterOp r : body) {
        for (int k = 0; k < r.arg_count(); ++k) r.r[k] += pad;
        ops.push_back(r);
    }
    return Bytecode(std::move(ops));
}

}  // namespace variation_test
