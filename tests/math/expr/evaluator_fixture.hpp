#pragma once
// Small data sets, contexts and random programs shared by the evaluator tests.

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"

namespace math::test {

inline Expression x() { return make_variable(0); }
inline Expression y() { return make_variable(1); }
inline Expression z() { return make_variable(2); }
inline Expression num(double v) { return make_constant(v); }
inline Expression node(op::OP_ID id, std::vector<Expression> args = {}) { return Expression(Op(id), std::move(args)); }
/// A history operator with its window or delay.
inline Expression history(op::OP_ID id, std::vector<Expression> args, std::int32_t integer, std::int32_t misc = 0) {
    Op o(id);
    o.integer = integer;
    o.misc_index = misc;
    return Expression(o, std::move(args));
}
inline Expression call_f(std::int32_t i, std::vector<Expression> args) {
    return Expression(Op::make_function(i), std::move(args));
}

/// Series 0: ten rows, x = 1..10, y = x squared, z = 0.5 x with a NaN at row 3.
/// Series 1: four rows, x = 20..23, y = 1, z = -1. Each caller passes a hash of
/// its own, so the process-wide statistics caches never mix tests.
inline Data_set small_data(const std::string& hash) {
    Data_set d;
    d.series.resize(2);
    d.series[0].x.resize(3, 10);
    for (int r = 0; r < 10; ++r) {
        d.series[0].x.cols[0][r] = r + 1;
        d.series[0].x.cols[1][r] = (r + 1) * (r + 1);
        d.series[0].x.cols[2][r] = r == 3 ? NAN : 0.5 * (r + 1);
    }
    d.series[1].x.resize(3, 4);
    for (int r = 0; r < 4; ++r) {
        d.series[1].x.cols[0][r] = 20 + r;
        d.series[1].x.cols[1][r] = 1;
        d.series[1].x.cols[2][r] = -1;
    }
    d.hash = hash;
    return d;
}

/// Variables x, y, z; every operator with its default complexity; one
/// unknown function with the same inputs; history depth `depth`.
inline Context small_context(int depth = 0) {
    Context c;
    c.variable_names = {"x", "y", "z"};
    c.num_inputs = 3;
    c.allowed_raw_vars = {0, 1, 2};
    for (int id = 0; id < op::op_count; ++id) c.op_complexities[std::size_t(id)] = op::default_complexity(id);
    c.num_functions = 1;
    c.function_context.resize(1);
    c.function_context[0].variable_names = c.variable_names;
    c.function_context[0].num_inputs = 3;
    c.function_context[0].allowed_raw_vars = c.allowed_raw_vars;
    c.set_history(depth, 3);
    return c;
}

inline bool same_or_both_nan(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

/// Every kernel operator a program may hold, raw-variable history forms
/// included when `with_history`.
inline std::vector<op::OP_ID> kernel_ops(bool with_history) {
    std::vector<op::OP_ID> ids;
    for (int id = 0; id < op::op_count; ++id) {
        if (!op::is_kernel_op(id) || (id >= op::custom0_ && id <= op::custom3_)) continue;
        if (op::is_raw_history_op(id) && !with_history) continue;
        ids.push_back(op::OP_ID(id));
    }
    return ids;
}

/// A random program over the given operators; registers point backwards.
inline Bytecode random_program(std::mt19937& gen, int length, const std::vector<op::OP_ID>& ids,
                               int variables = 3) {
    std::uniform_real_distribution<double> real(-3, 3);
    Bytecode p;
    for (int i = 0; i < length; ++i) {
        Op o;
        if (i == 0 || gen() % 4 == 0) {
            o = gen() % 2 ? Op::make_variable(std::int32_t(gen() % std::uint32_t(variables)))
                          : Op::make_constant(std::round(real(gen) * 4) / 4);
        } else {
            o = Op(ids[gen() % ids.size()]);
            o.integer = std::int32_t(gen() % 5);
            o.misc_index = std::int32_t(gen() % 4);
            o.real = real(gen);
        }
        RegisterOp ins(o);
        for (int& r : ins.r) r = i ? std::int32_t(gen() % std::uint32_t(i)) : 0;
        p.ops.push_back(ins);
    }
    return p;
}

}  // namespace math::test
