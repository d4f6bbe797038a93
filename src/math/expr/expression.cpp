/*
 * Implements the Op record and the Expression tree: factories that set one payload field, equality
 * that compares only the fields an id uses, queries that walk the tree, arithmetic builders, and
 * Boost archive save and load. Move-assignment and destruction never recurse per level; they move
 * subtrees onto heap vectors instead. Loading counts nesting per thread and refuses trees deeper
 * than max_archive_depth. The other queries recurse once per level, so their stack use grows with
 * depth; depth() alone walks with an explicit stack.
 */
#include "math/expr/expression.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/vector.hpp>

#include "math/expr/context.hpp"
#include "math/expr/expression_visitor.hpp"
#include "kel/bounded_list.hpp"
#include "kel/nesting_guard.hpp"
#include "kel/text_iarchive.hpp"

namespace math {

// ---- Op -------------------------------------------------------------------

Op Op::make_constant(double value) {
    Op op(op::constant);
    op.real = value;
    return op;
}

Op Op::make_integer(std::int32_t value) {
    Op op(op::integer);
    op.integer = value;
    return op;
}

Op Op::make_variable(std::int32_t x_index) {
    Op op(op::variable);
    op.x_index = x_index;
    return op;
}

Op Op::make_function(std::int32_t function) {
    Op op(op::f_);
    op.misc_index = function;
    return op;
}

// The real field matches when both values are NaN, so a constant NaN equals itself even though NaN
// == NaN is false. Fields the id does not use are skipped, so two variable nodes with x_index 3
// but different real values compare equal.
bool operator==(const Op& a, const Op& b) {
    if (a.id != b.id) return false;
    const int id = a.id;
    if (op::uses_real(id) && !(a.real == b.real || (std::isnan(a.real) && std::isnan(b.real))))
        return false;
    if (op::uses_integer(id) && a.integer != b.integer) return false;
    if (op::uses_x_index(id) && a.x_index != b.x_index) return false;
    if (op::uses_misc_index(id) && a.misc_index != b.misc_index) return false;
    return true;
}

template <class Archive>
void Op::serialize(Archive& ar, unsigned) {
    // All five fields are written whatever the id, so ignored fields survive a round trip too; the
    // archive is read back field by field in exactly this order.
    ar& boost::serialization::make_nvp("id", id);
    ar& boost::serialization::make_nvp("real", real);
    ar& boost::serialization::make_nvp("integer", integer);
    ar& boost::serialization::make_nvp("x_index", x_index);
    ar& boost::serialization::make_nvp("misc_index", misc_index);
}

// ---- Expression: construction and lifetime --------------------------------

Expression::Expression(op::OP_ID id, Expression a) : op(id) {
    // Reserving the exact count keeps the argument vector from holding spare capacity.
    args.reserve(1);
    args.push_back(std::move(a));
}

Expression::Expression(op::OP_ID id, Expression a, Expression b) : op(id) {
    args.reserve(2);
    args.push_back(std::move(a));
    args.push_back(std::move(b));
}

Expression::Expression(op::OP_ID id, Expression a, Expression b, Expression c) : op(id) {
    args.reserve(3);
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    args.push_back(std::move(c));
}

// The full copy is built before anything changes, so a throwing copy leaves *this intact, and
// other may safely be a subtree of *this.
Expression& Expression::operator=(const Expression& other) {
    if (this != &other) {
        Expression copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Expression& Expression::operator=(Expression&& other) noexcept {
    if (this == &other) return *this;
    // other may live inside our own subtree (e = std::move(e.args[0])): take
    // its contents before the old children go.
    const Op new_op = other.op;
    // Both vectors are taken before the new ones are installed; old_args keeps the old children,
    // and possibly other's former home, alive until the assignment has finished.
    std::vector<Expression> new_args = std::move(other.args);
    std::vector<Expression> old_args = std::move(args);
    op = new_op;
    args = std::move(new_args);
    return *this;  // old_args dies here; each child releases its own subtree iteratively
}

Expression::~Expression() { release_children(); }

// A node whose children are all leaves is freed by the vector's own destructor with one extra
// level of recursion. Otherwise every child that has children is moved onto pending. When a popped
// node dies, its children are leaves or moved-from and empty, so its own release_children returns
// at once. A chain 100000 deep is therefore freed in 100000 loop turns with a constant stack.
void Expression::release_children() noexcept {
    bool deep = false;
    for (const Expression& a : args) {
        if (!a.args.empty()) {
            deep = true;
            break;
        }
    }
    if (!deep) return;  // leaves only: the vector's own destructor cannot recurse
    // Flatten the subtree onto a heap stack so that a chain of any depth is
    // freed without one stack frame per level.
    std::vector<Expression> pending = std::move(args);
    while (!pending.empty()) {
        Expression node = std::move(pending.back());
        pending.pop_back();
        for (Expression& child : node.args)
            if (!child.args.empty()) pending.push_back(std::move(child));
    }
}

// ---- Queries ----------------------------------------------------------------

double Expression::complexity(const Context& context) const {
    double c = context.op_complexity(op.id);
    for (const Expression& a : args) c += a.complexity(context);
    return c;
}

std::size_t Expression::node_count() const {
    std::size_t n = 1;
    for (const Expression& a : args) n += a.node_count();
    return n;
}

std::size_t Expression::constant_count() const {
    // Integer nodes are counted as constants alongside real ones.
    std::size_t n = (op.id == op::constant || op.id == op::integer) ? 1 : 0;
    for (const Expression& a : args) n += a.constant_count();
    return n;
}

bool Expression::contains_id(op::OP_ID id) const {
    if (op.id == id) return true;
    for (const Expression& a : args)
        if (a.contains_id(id)) return true;
    return false;
}

bool Expression::contains_f() const { return contains_id(op::f_); }

const Expression* Expression::first_f() const {
    if (op.id == op::f_) return this;
    for (const Expression& a : args)
        if (const Expression* f = a.first_f()) return f;
    return nullptr;
}

bool Expression::contains_variable(std::int32_t x_index) const {
    if (op.id == op::variable && op.x_index == x_index) return true;
    for (const Expression& a : args)
        if (a.contains_variable(x_index)) return true;
    return false;
}

namespace {

void collect_x_indices(const Expression& e, std::set<std::int32_t>& out) {
    if (e.op.id == op::variable) out.insert(e.op.x_index);
    for (const Expression& a : e.args) collect_x_indices(a, out);
}

}  // namespace

int Expression::variable_count(const Context& context) const {
    // One walk over the tree rather than one per input: num_inputs comes from
    // a received context and may be anything up to 2^31 - 1.
    std::set<std::int32_t> used;
    collect_x_indices(*this, used);
    // The set removes duplicates, and indices that are negative or not below num_inputs are
    // skipped: x0 + x0 * x3 with num_inputs 2 counts 1.
    return static_cast<int>(std::count_if(used.begin(), used.end(),
                                          [&](std::int32_t i) { return i >= 0 && i < context.num_inputs; }));
}

bool Expression::contains_subtree(const Expression& p, const Context& context) const {
    if (*this == p) return true;
    // A raw-history node counts as containing variable p when p's input maps to the same raw
    // variable it reads; a negative mapping means p has no raw variable and matches nothing here.
    if (p.op.id == op::variable && op::is_raw_history_op(op.id)) {
        const std::int32_t raw = context.raw_variable_of_input(p.op.x_index);
        if (raw >= 0 && context.raw_variable_index(op.misc_index) == raw) return true;
    }
    for (const Expression& a : args)
        if (a.contains_subtree(p, context)) return true;
    return false;
}

bool Expression::uses_history() const {
    if (op::is_history_op(op.id)) return true;
    for (const Expression& a : args)
        if (a.uses_history()) return true;
    return false;
}

bool Expression::all_kernel() const {
    if (!op::is_kernel_op(op.id)) return false;
    for (const Expression& a : args)
        if (!a.all_kernel()) return false;
    return true;
}

std::set<int> Expression::variables_used(const Context& context) const {
    var_finder finder(context);
    accept(finder);
    return finder.keys();
}

std::size_t Expression::depth() const {
    // Iterative, so it is safe on trees built in-process of any depth.
    std::size_t deepest = 0;
    // The root starts at depth 1 and each child adds one, so a + b has depth 2.
    std::vector<std::pair<const Expression*, std::size_t>> pending{{this, 1}};
    while (!pending.empty()) {
        const auto [node, d] = pending.back();
        pending.pop_back();
        if (d > deepest) deepest = d;
        for (const Expression& a : node->args) pending.emplace_back(&a, d + 1);
    }
    return deepest;
}

Expression Expression::substitute_variables(const std::vector<Expression>& a) const {
    // An in-range variable is replaced by a copy of a[x_index] that is not walked further, so
    // variables inside the replacement stay as they are. Out-of-range variables are copied like
    // any other node.
    if (op.id == op::variable && op.x_index >= 0 && static_cast<std::size_t>(op.x_index) < a.size())
        return a[static_cast<std::size_t>(op.x_index)];
    Expression out(op);
    out.args.reserve(args.size());
    for (const Expression& arg : args) out.args.push_back(arg.substitute_variables(a));
    return out;
}

void Expression::accept(Expression_visitor& visitor) const {
    // When visit returns false, that node's children and its leave call are both skipped.
    if (!visitor.visit(*this)) return;
    for (const Expression& a : args) a.accept(visitor);
    visitor.leave(*this);
}

bool operator==(const Expression& a, const Expression& b) {
    // Comparison stops at the first unequal Op or argument count, before any recursion into
    // children.
    if (a.op != b.op || a.args.size() != b.args.size()) return false;
    for (std::size_t i = 0; i < a.args.size(); ++i)
        if (a.args[i] != b.args[i]) return false;
    return true;
}

// ---- Builders ---------------------------------------------------------------

Expression make_constant(double value) { return Expression(Op::make_constant(value)); }
Expression make_integer(std::int32_t value) { return Expression(Op::make_integer(value)); }
Expression make_variable(std::int32_t x_index) { return Expression(Op::make_variable(x_index)); }

Expression make_negate(Expression a) { return Expression(op::negate, std::move(a)); }
Expression make_add(Expression a, Expression b) { return Expression(op::add, std::move(a), std::move(b)); }
Expression make_subtract(Expression a, Expression b) {
    return Expression(op::subtract, std::move(a), std::move(b));
}
Expression make_multiply(Expression a, Expression b) {
    return Expression(op::multiply, std::move(a), std::move(b));
}
Expression make_divide(Expression a, Expression b) {
    return Expression(op::divide, std::move(a), std::move(b));
}
Expression make_exp(Expression a) { return Expression(op::exp, std::move(a)); }
Expression make_log(Expression a) { return Expression(op::log, std::move(a)); }

// ---- Archive ------------------------------------------------------------------

namespace {

// Nesting of the Expression being loaded on this thread. Archive loading
// recurses once per tree level; the bound keeps a hostile archive from
// exhausting the stack.
thread_local std::size_t load_depth = 0;


}  // namespace

template <class Archive>
void Expression::save(Archive& ar, unsigned) const {
    ar << boost::serialization::make_nvp("op", op);
    kel::save_list(ar, "args", args);
}

template <class Archive>
void Expression::load(Archive& ar, unsigned) {
    // The guard counts this level for as long as the call runs, so nested loads of the arguments
    // raise the count per level. A tree deeper than max_archive_depth is refused before its op is
    // read. The counter is thread_local, so loads on different threads do not add to each other's
    // depth.
    kel::Nesting_guard guard(load_depth, Expression::max_archive_depth, "expression nested too deeply");
    ar >> boost::serialization::make_nvp("op", op);
    kel::serialize_list(ar, "args", args);
}

template <class Archive>
void Expression::serialize(Archive& ar, unsigned version) {
    // split_member sends saving archives to save and loading archives to load, so the depth guard
    // applies only when reading.
    boost::serialization::split_member(ar, *this, version);
}

GLIMRA_INSTANTIATE_SERIALIZE(Op)
GLIMRA_INSTANTIATE_SERIALIZE(Expression)

}  // namespace math
