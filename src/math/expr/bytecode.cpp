#include "math/expr/bytecode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>

#include "kel/text_iarchive.hpp"
#include "math/expr/context.hpp"

namespace math {

// ---- RegisterOp -----------------------------------------------------------

int RegisterOp::arg_count() const {
    const int n = op::min_args(op.id);
    return n < 3 ? n : 3;
}

bool operator==(const RegisterOp& a, const RegisterOp& b) {
    return a.op == b.op && a.r[0] == b.r[0] && a.r[1] == b.r[1] && a.r[2] == b.r[2];
}

template <class Archive>
void RegisterOp::serialize(Archive& ar, unsigned /*version*/) {
    // A built-in array travels as its count followed by the items. Loading
    // refuses a count above three; a shorter list leaves the remaining
    // registers 0, which every reader treats like any other register.
    ar& boost::serialization::make_nvp("op", op);
    ar& boost::serialization::make_nvp("r", r);
}

// The instruction list keeps Boost's standard collection layout, but loading
// checks the count before allocating: a forged count must not reserve
// gigabytes. Being more specialised than Boost's vector overload, this one is
// picked by argument-dependent lookup for exactly this element type.
template <class Archive>
void save(Archive& ar, const std::vector<RegisterOp>& v, const unsigned int /*version*/) {
    const boost::serialization::collection_size_type count(v.size());
    ar << boost::serialization::make_nvp("count", count);
    const boost::serialization::item_version_type item_version(
        boost::serialization::version<RegisterOp>::value);
    ar << boost::serialization::make_nvp("item_version", item_version);
    for (const RegisterOp& ins : v) ar << boost::serialization::make_nvp("item", ins);
}

template <class Archive>
void load(Archive& ar, std::vector<RegisterOp>& v, const unsigned int /*version*/) {
    boost::serialization::collection_size_type count;
    ar >> boost::serialization::make_nvp("count", count);
    boost::serialization::item_version_type item_version(0);
    if (boost::archive::library_version_type(3) < ar.get_library_version())
        ar >> boost::serialization::make_nvp("item_version", item_version);
    if (std::size_t(count) > Bytecode::max_archive_length)
        throw std::length_error("register program longer than the limit");
    v.clear();
    v.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        RegisterOp ins;
        ar >> boost::serialization::make_nvp("item", ins);
        v.push_back(ins);
    }
}

template <class Archive>
void serialize(Archive& ar, std::vector<RegisterOp>& v, const unsigned int version) {
    boost::serialization::split_free(ar, v, version);
}

template <class Archive>
void Bytecode::serialize(Archive& ar, unsigned /*version*/) {
    ar& boost::serialization::make_nvp("ops", ops);
    if (Archive::is_loading::value) {
        live_.clear();
        dirty_ = true;
    }
}

GLIMRA_INSTANTIATE_SERIALIZE(RegisterOp)
GLIMRA_INSTANTIATE_SERIALIZE(Bytecode)

// ---- Helpers --------------------------------------------------------------

namespace {

// Register k of instruction i when it names an earlier instruction, else -1.
inline std::int32_t valid_arg(const std::vector<RegisterOp>& ops, std::size_t i, int k) {
    const std::int32_t r = ops[i].r[k];
    return r >= 0 && std::size_t(r) < i ? r : -1;
}

std::int32_t compile_node(const Expression& e, std::vector<RegisterOp>& out) {
    RegisterOp ins(e.op);
    const int n = ins.arg_count();
    if (e.args.size() < std::size_t(op::min_args(e.op.id))) {
        // The tree evaluator gives NaN for a node short of arguments, whatever
        // its arguments hold; so does this one instruction.
        out.emplace_back(Op::make_constant(std::numeric_limits<double>::quiet_NaN()));
        return std::int32_t(out.size() - 1);
    }
    for (int k = 0; k < n; ++k) ins.r[k] = compile_node(e.args[std::size_t(k)], out);
    out.push_back(ins);
    std::int32_t value = std::int32_t(out.size() - 1);
    const std::size_t first_surplus = std::size_t(op::min_args(e.op.id) < 0 ? 0 : op::min_args(e.op.id));
    for (std::size_t j = first_surplus; j < e.args.size(); ++j) {
        RegisterOp fold(e.op, value);
        fold.r[1] = compile_node(e.args[j], out);
        out.push_back(fold);
        value = std::int32_t(out.size() - 1);
    }
    return value;
}

// Equality key of one instruction: the fields its id uses plus the classes of
// its arguments. Unused fields are zeroed and reals normalised so that equal
// Ops (NaN equals NaN, 0 equals -0) get equal keys.
struct Instruction_key {
    std::int32_t id = 0;
    std::uint64_t real_bits = 0;
    std::int32_t integer = 0, x_index = 0, misc_index = 0;
    std::int32_t args[3] = {-1, -1, -1};

    bool operator==(const Instruction_key& o) const {
        return id == o.id && real_bits == o.real_bits && integer == o.integer && x_index == o.x_index &&
               misc_index == o.misc_index && args[0] == o.args[0] && args[1] == o.args[1] &&
               args[2] == o.args[2];
    }
};

struct Instruction_key_hash {
    std::size_t operator()(const Instruction_key& k) const {
        std::uint64_t h = 1469598103934665603ull;
        auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        mix(std::uint32_t(k.id));
        mix(k.real_bits);
        mix(std::uint32_t(k.integer));
        mix(std::uint32_t(k.x_index));
        mix(std::uint32_t(k.misc_index));
        for (std::int32_t a : k.args) mix(std::uint32_t(a));
        return std::size_t(h);
    }
};

// Structural classes of instructions 0..count-1: equal classes exactly when
// the instructions are equal. An instruction with an invalid argument gets a
// class of its own.
std::vector<std::int32_t> instruction_classes(const std::vector<RegisterOp>& ops, std::size_t count) {
    std::vector<std::int32_t> cls(count);
    std::unordered_map<Instruction_key, std::int32_t, Instruction_key_hash> seen;
    seen.reserve(count);
    std::int32_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Op& o = ops[i].op;
        Instruction_key key;
        key.id = o.id;
        if (op::uses_real(o.id)) {
            double v = o.real;
            if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
            if (v == 0.0) v = 0.0;
            std::memcpy(&key.real_bits, &v, sizeof v);
        }
        if (op::uses_integer(o.id)) key.integer = o.integer;
        if (op::uses_x_index(o.id)) key.x_index = o.x_index;
        if (op::uses_misc_index(o.id)) key.misc_index = o.misc_index;
        bool valid = true;
        for (int k = 0; k < ops[i].arg_count(); ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            if (r < 0) valid = false;
            else key.args[k] = cls[std::size_t(r)];
        }
        if (!valid) {
            cls[i] = next++;
            continue;
        }
        auto found = seen.emplace(key, next);
        if (found.second) ++next;
        cls[i] = found.first->second;
    }
    return cls;
}

}  // namespace

// ---- Compile and expand ---------------------------------------------------

Bytecode Bytecode::compile(const Expression& e) {
    Bytecode program;
    compile_node(e, program.ops);
    program.dirty_ = true;
    return program;
}

std::size_t Bytecode::expanded_size() const {
    if (ops.empty()) return 1;
    constexpr std::size_t saturated = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> size(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::size_t s = 1;
        for (int k = 0; k < ops[i].arg_count(); ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            const std::size_t add = r < 0 ? 1 : size[std::size_t(r)];
            s = add > saturated - s ? saturated : s + add;
        }
        size[i] = s;
    }
    return size.back();
}

Expression Bytecode::to_expression() const {
    if (ops.empty()) return make_constant(0.0);
    // Both the node count and the depth are bounded: a received program may
    // double its tree at every shared register, and the rest of the system
    // walks trees recursively.
    std::vector<std::size_t> depth(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::size_t d = 0;
        for (int k = 0; k < ops[i].arg_count(); ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            d = std::max(d, r < 0 ? std::size_t(1) : depth[std::size_t(r)]);
        }
        depth[i] = d + 1;
    }
    if (depth.back() > Expression::max_archive_depth || expanded_size() > max_expanded_nodes)
        return make_constant(std::numeric_limits<double>::quiet_NaN());

    // Built top-down with an explicit stack; every args vector is sized before
    // its elements' addresses are taken, so the pointers stay valid.
    Expression root;
    std::vector<std::pair<std::size_t, Expression*>> todo{{ops.size() - 1, &root}};
    while (!todo.empty()) {
        const auto [i, node] = todo.back();
        todo.pop_back();
        const RegisterOp& ins = ops[i];
        node->op = ins.op;
        const int n = ins.arg_count();
        node->args.resize(std::size_t(n));
        for (int k = 0; k < n; ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            if (r < 0) node->args[std::size_t(k)] = make_constant(std::numeric_limits<double>::quiet_NaN());
            else todo.emplace_back(std::size_t(r), &node->args[std::size_t(k)]);
        }
    }
    return root;
}

// ---- Live flags -----------------------------------------------------------

void Bytecode::refresh_live() const {
    live_.assign(ops.size(), 0);
    if (!ops.empty()) live_.back() = 1;
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (!live_[i]) continue;
        for (int k = 0; k < ops[i].arg_count(); ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            if (r >= 0) live_[std::size_t(r)] = 1;
        }
    }
    dirty_ = false;
}

const std::vector<std::uint8_t>& Bytecode::live_flags() const {
    if (dirty_ || live_.size() != ops.size()) refresh_live();
    return live_;
}

bool Bytecode::is_live(std::ptrdiff_t i) const {
    if (i < 0 || std::size_t(i) >= ops.size()) return false;
    return live_flags()[std::size_t(i)] != 0;
}

bool Bytecode::well_formed() const {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!op::is_valid(ops[i].op.id)) return false;
        for (int k = 0; k < ops[i].arg_count(); ++k)
            if (valid_arg(ops, i, k) < 0) return false;
    }
    return true;
}

// ---- Equality and simplification ------------------------------------------

bool Bytecode::instructions_equal(std::ptrdiff_t i, std::ptrdiff_t j) const {
    const auto n = std::ptrdiff_t(ops.size());
    if (i < 0 || j < 0 || i >= n || j >= n) return false;
    if (i == j) return true;
    const auto cls = instruction_classes(ops, std::size_t(std::max(i, j)) + 1);
    return cls[std::size_t(i)] == cls[std::size_t(j)];
}

void Bytecode::simplify() {
    if (ops.empty()) return;
    const std::vector<std::uint8_t> live = live_flags();
    const std::size_t n = ops.size();

    // Every reference to a live instruction goes to the first live instruction
    // equal to it. Representatives are never redirected themselves, so one
    // pass gives the same program as redirecting pair by pair.
    const auto cls = instruction_classes(ops, n);
    std::unordered_map<std::int32_t, std::int32_t> first;
    std::vector<std::int32_t> rep(n);
    for (std::size_t i = 0; i < n; ++i) {
        rep[i] = std::int32_t(i);
        if (live[i]) rep[i] = first.emplace(cls[i], std::int32_t(i)).first->second;
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (std::int32_t& r : ops[k].r) {
            if (r >= 0 && std::size_t(r) <= k && std::size_t(r) < n && live[std::size_t(r)] &&
                rep[std::size_t(r)] != r)
                r = rep[std::size_t(r)];
        }
    }
    refresh_live();

    // Removing the dead instructions one by one from the end lowers each
    // register of a later instruction by the number of removed positions at
    // or below it (never below 0); done here in one pass.
    std::vector<std::int32_t> removed_before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) removed_before[i + 1] = removed_before[i] + (live_[i] ? 0 : 1);
    std::vector<RegisterOp> kept;
    kept.reserve(n - std::size_t(removed_before[n]));
    for (std::size_t k = 0; k < n; ++k) {
        if (!live_[k]) continue;
        RegisterOp ins = ops[k];
        for (std::int32_t& r : ins.r) {
            if (r < 0 || k == 0) continue;
            const std::size_t upto = std::min(std::size_t(r), k - 1);
            r = std::max<std::int32_t>(0, r - removed_before[upto + 1]);
        }
        kept.push_back(ins);
    }
    ops = std::move(kept);
    live_.assign(ops.size(), 1);
    dirty_ = false;
}

// ---- Edit primitives ------------------------------------------------------

void Bytecode::insert(std::ptrdiff_t position, const RegisterOp& instruction) {
    const bool current = !dirty_ && live_.size() == ops.size();
    const std::size_t pos = std::size_t(std::clamp<std::ptrdiff_t>(position, 0, std::ptrdiff_t(ops.size())));
    const bool appended = pos == ops.size();
    ops.insert(ops.begin() + std::ptrdiff_t(pos), instruction);
    if (current) {
        live_.insert(live_.begin() + std::ptrdiff_t(pos), 0);
        // A cleared flag is only right when nothing reads the new
        // instruction. An appended one is the result, and one put in front
        // is read by the instruction now at index 1 if that takes arguments;
        // a stale flag there would skip a register that is then read.
        if (appended || (pos == 0 && ops.size() > 1 && ops[1].arg_count() > 0)) dirty_ = true;
    }
    for (std::size_t k = pos + 1; k < ops.size(); ++k) {
        if (k == 1) continue;
        for (std::int32_t& r : ops[k].r)
            if (r >= std::int32_t(pos)) ++r;
    }
}

void Bytecode::remove(std::ptrdiff_t position) {
    if (position < 0 || std::size_t(position) >= ops.size()) return;
    const bool current = !dirty_ && live_.size() == ops.size();
    const std::size_t pos = std::size_t(position);
    // Removing the result or an instruction something reads changes what is
    // live: the shifted references land on other, possibly dead, instructions.
    const bool changes_liveness = current && (live_[pos] || pos + 1 == ops.size());
    ops.erase(ops.begin() + position);
    if (current) live_.erase(live_.begin() + position);
    if (changes_liveness) dirty_ = true;
    for (std::size_t k = pos; k < ops.size(); ++k) {
        for (std::int32_t& r : ops[k].r)
            if (r >= std::int32_t(pos)) r = std::max<std::int32_t>(0, r - 1);
    }
}

void Bytecode::redirect(std::int32_t from, std::int32_t to) {
    for (std::size_t k = std::size_t(std::max<std::int32_t>(from, 0)); k < ops.size(); ++k) {
        for (std::int32_t& r : ops[k].r)
            if (r == from) r = to;
    }
    dirty_ = true;
}

// ---- Complexity -----------------------------------------------------------

double Bytecode::complexity(const Context& context) const {
    if (ops.empty()) return 0.0;
    // Summed bottom-up so shared registers cost their expanded size without
    // walking the expanded tree.
    std::vector<double> c(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        double s = context.op_complexity(ops[i].op.id);
        for (int k = 0; k < ops[i].arg_count(); ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            s += r < 0 ? context.op_complexity(op::constant) : c[std::size_t(r)];
        }
        c[i] = s;
    }
    return c.back();
}

bool operator==(const Bytecode& a, const Bytecode& b) { return a.ops == b.ops; }

// ---- Inlining -------------------------------------------------------------

Expression inline_functions(const Expression& e, const std::vector<Bytecode>& programs,
                            const Context& context) {
    std::vector<Expression> args;
    args.reserve(e.args.size());
    for (const Expression& a : e.args) args.push_back(inline_functions(a, programs, context));
    if (e.op.id == op::f_ && context.num_functions >= 1 && e.op.misc_index >= 0 &&
        std::size_t(e.op.misc_index) < programs.size())
        return programs[std::size_t(e.op.misc_index)].to_expression().substitute_variables(args);
    return Expression(e.op, std::move(args));
}

}  // namespace math
