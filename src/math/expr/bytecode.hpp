#pragma once
/// math::RegisterOp and math::Bytecode: the register-program form of one
/// equation, the genome the search copies, mutates, compares and evaluates.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/serialization/version.hpp>

#include "math/expr/expression.hpp"

namespace math {

class Context;

/// One instruction: an operator with its fields and up to three argument
/// registers. Instruction i of a program writes register i; only the first
/// min(min_args(op), 3) registers are read, each naming an earlier instruction.
struct RegisterOp {
    Op op;
    std::int32_t r[3] = {0, 0, 0};

    RegisterOp() = default;
    explicit RegisterOp(const Op& op_, std::int32_t r0 = 0, std::int32_t r1 = 0, std::int32_t r2 = 0)
        : op(op_), r{r0, r1, r2} {}

    /// How many argument registers the instruction reads: min(min_args, 3).
    int arg_count() const;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Equal Ops and equal registers, unused ones included (a plain record compare).
bool operator==(const RegisterOp& a, const RegisterOp& b);
inline bool operator!=(const RegisterOp& a, const RegisterOp& b) { return !(a == b); }

/// A register program: the instructions in execution order, the last one
/// giving the value, plus cached live flags.
///
/// `ops` is public so the variation operators can edit it in place; whoever
/// changes an instruction's operator or registers calls mark_dirty() (insert,
/// remove and redirect below keep the flags consistent themselves).
///
/// A program received from a client may be malformed (an argument register
/// that is negative or not below its own instruction, an unknown operator).
/// Every operation here and every evaluator treats such an argument as NaN
/// and never reads outside the program or its register file.
///
/// Thread use: the live flags are refreshed lazily (they are mutable), so a
/// dirty program must not be used from two threads at once.
class Bytecode {
public:
    /// Longest program accepted from an archive (std::length_error beyond);
    /// the search builds programs of a few dozen instructions.
    static constexpr std::size_t max_archive_length = 65536;
    /// Largest tree to_expression builds; a program whose expansion would be
    /// larger (shared registers double the tree at every level) gives the
    /// constant NaN instead of exhausting memory.
    static constexpr std::size_t max_expanded_nodes = 1u << 20;

    std::vector<RegisterOp> ops;

    Bytecode() = default;
    explicit Bytecode(std::vector<RegisterOp> ops_) : ops(std::move(ops_)) {}

    /// The program of an expression: arguments left to right, each appending
    /// its own instructions; surplus arguments become a left fold of
    /// two-argument instructions with the node's Op. No sharing is introduced.
    static Bytecode compile(const Expression& e);

    /// The tree the program stands for, from the last instruction; shared
    /// registers become separate copies. An empty program gives constant 0,
    /// an invalid register the constant NaN.
    Expression to_expression() const;

    /// Number of nodes to_expression would build, saturating at SIZE_MAX.
    std::size_t expanded_size() const;

    std::size_t size() const { return ops.size(); }
    bool empty() const { return ops.empty(); }

    void mark_dirty() { dirty_ = true; }
    bool dirty() const { return dirty_; }

    /// One flag per instruction (1 = contributes to the result), recomputed
    /// first when dirty or out of step with ops.
    const std::vector<std::uint8_t>& live_flags() const;
    /// False for i outside the program.
    bool is_live(std::ptrdiff_t i) const;

    /// Whether every argument register an instruction reads names an earlier
    /// instruction and every operator id is known.
    bool well_formed() const;

    /// Structural equality of instructions i and j (equal Ops, equal
    /// arguments recursively); false when either is outside the program.
    bool instructions_equal(std::ptrdiff_t i, std::ptrdiff_t j) const;

    /// Merges equal live instructions into the first of them, then removes
    /// every dead instruction.
    void simplify();

    /// Inserts before `position` (clamped to the end); references at or after
    /// it move up by one, except in the instruction that ends up at index 1.
    void insert(std::ptrdiff_t position, const RegisterOp& instruction);
    /// Erases the instruction; later references at or after it move down by
    /// one (not below 0). Positions outside the program do nothing.
    void remove(std::ptrdiff_t position);
    /// In every instruction from `from` on, registers equal to `from` become `to`.
    void redirect(std::int32_t from, std::int32_t to);

    /// Complexity of the expression the program stands for under the
    /// context's op_complexities; a register used twice counts twice. 0 for an
    /// empty program.
    double complexity(const Context& context) const;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

private:
    void refresh_live() const;

    mutable std::vector<std::uint8_t> live_;
    mutable bool dirty_ = true;
};

/// Same instructions (the live flags are a cache and do not count).
bool operator==(const Bytecode& a, const Bytecode& b);
inline bool operator!=(const Bytecode& a, const Bytecode& b) { return !(a == b); }

/// Bottom-up, every f_ node whose misc_index i is below programs.size()
/// (when the context has at least one unknown function) is replaced by
/// program i's expression with its variables bound to the node's arguments.
Expression inline_functions(const Expression& e, const std::vector<Bytecode>& programs,
                            const Context& context);

}  // namespace math

BOOST_CLASS_VERSION(::math::RegisterOp, 0)
BOOST_CLASS_VERSION(::math::Bytecode, 0)
