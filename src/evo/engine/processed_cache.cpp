/*
 * Decides when two programs or two solutions are structurally the same, and hashes them to match,
 * then uses both to keep a bounded set of solutions, most recent first. A program is a list of
 * instructions whose arguments name earlier instructions, and its last instruction is the output.
 * Equality walks down from the outputs: short programs use a memo table per pair, and long ones
 * are numbered into shared classes. Processed_cache keeps a list of entries and an unordered_map
 * whose keys point at each entry's solution and whose values are list iterators, so copies must
 * rebuild the map.
 */
#include "evo/engine/processed_cache.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace evo {

namespace {

constexpr std::uint64_t golden = 0x9E3779B9ull;
// What an argument register that names no earlier instruction hashes as.
constexpr std::uint64_t invalid_argument_hash = 0x5BD1E995ull;

// The mix is not symmetric, so combining a then b generally differs from b then a, and argument
// order changes the hash.
inline void combine(std::uint64_t& seed, std::uint64_t v) { seed ^= v + golden + (seed << 6) + (seed >> 2); }

// Returns the register only when it names an earlier instruction. For example, a register of 5 at
// instruction 3 gives -1, and so does any negative register.
inline std::int32_t valid_arg(const std::vector<math::RegisterOp>& ops, std::size_t i, int k) {
    const std::int32_t r = ops[i].r[k];
    return r >= 0 && std::size_t(r) < i ? r : -1;
}

// A real as equality sees it: every NaN alike, 0 and -0 alike.
std::uint64_t real_bits(double v) {
    // NaN payloads and -0.0 are folded, so -0.0 and 0.0 give the same bits and every NaN gives one
    // pattern.
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Only the fields that the operator uses are hashed, so leftover values in unused fields cannot
// split hashes that same_fields calls equal.
std::uint64_t op_fields_hash(const math::Op& o) {
    std::uint64_t h = static_cast<std::uint32_t>(o.id);
    if (math::op::uses_real(o.id)) combine(h, real_bits(o.real));
    if (math::op::uses_integer(o.id)) combine(h, static_cast<std::uint32_t>(o.integer));
    if (math::op::uses_x_index(o.id)) combine(h, static_cast<std::uint32_t>(o.x_index));
    if (math::op::uses_misc_index(o.id)) combine(h, static_cast<std::uint32_t>(o.misc_index));
    return h;
}

// The fields equality looks at plus the classes of the arguments (-1 for an
// argument that names no earlier instruction).
struct Class_key {
    std::int32_t id;
    std::uint64_t real;
    std::int32_t integer, x_index, misc_index;
    std::int64_t args[3];

    bool operator==(const Class_key& o) const {
        return id == o.id && real == o.real && integer == o.integer && x_index == o.x_index &&
               misc_index == o.misc_index && args[0] == o.args[0] && args[1] == o.args[1] && args[2] == o.args[2];
    }
};

struct Class_key_hash {
    std::size_t operator()(const Class_key& k) const {
        // Hashes every field, unused ones included. classes() zeroes the unused ones, so they
        // never split a class.
        std::uint64_t h = static_cast<std::uint32_t>(k.id);
        combine(h, k.real);
        combine(h, static_cast<std::uint32_t>(k.integer));
        combine(h, static_cast<std::uint32_t>(k.x_index));
        combine(h, static_cast<std::uint32_t>(k.misc_index));
        for (std::int64_t a : k.args) combine(h, static_cast<std::uint64_t>(a));
        return static_cast<std::size_t>(h);
    }
};

using Class_map = std::unordered_map<Class_key, std::int64_t, Class_key_hash>;

// Class of every instruction of p, numbered in a map shared by the programs
// being compared: equal classes exactly when structurally equal.
std::vector<std::int64_t> classes(const math::Bytecode& p, Class_map& seen) {
    const auto& ops = p.ops;
    std::vector<std::int64_t> cls(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const math::Op& o = ops[i].op;
        // Argument slots past the arity stay -2. That keeps them apart from -1, which marks an
        // argument naming no earlier instruction.
        Class_key key{o.id, 0, 0, 0, 0, {-2, -2, -2}};
        if (math::op::uses_real(o.id)) key.real = real_bits(o.real);
        if (math::op::uses_integer(o.id)) key.integer = o.integer;
        if (math::op::uses_x_index(o.id)) key.x_index = o.x_index;
        if (math::op::uses_misc_index(o.id)) key.misc_index = o.misc_index;
        for (int k = 0; k < ops[i].arg_count(); ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            // The class is already set, because valid_arg only returns an r below i.
            key.args[k] = r < 0 ? -1 : cls[std::size_t(r)];
        }
        // The size is read before the insertion, so new classes are numbered 0, 1, 2 and so on,
        // and a key seen before keeps its number. If a's output got class 5, an equal structure in
        // b finds the same key and also gets 5.
        cls[i] = seen.emplace(key, std::int64_t(seen.size())).first->second;
    }
    return cls;
}

bool same_fields(const math::Op& x, const math::Op& y) {
    if (x.id != y.id) return false;
    if (math::op::uses_real(x.id) && real_bits(x.real) != real_bits(y.real)) return false;
    if (math::op::uses_integer(x.id) && x.integer != y.integer) return false;
    if (math::op::uses_x_index(x.id) && x.x_index != y.x_index) return false;
    if (math::op::uses_misc_index(x.id) && x.misc_index != y.misc_index) return false;
    return true;
}

// Programs up to this length are compared pair by pair with a memo of
// length^2 bytes; longer ones are numbered into classes. The search compares
// short programs thousands of times a second, where building a hash map for
// each comparison would cost more than the comparison itself.
constexpr std::size_t pairwise_limit = 256;

// 0 unknown, 1 equal, 2 different; indexed i * b.size() + j.
bool same_at(const math::Bytecode& a, std::size_t i, const math::Bytecode& b, std::size_t j,
             std::vector<std::uint8_t>& memo) {
    std::uint8_t& known = memo[i * b.ops.size() + j];
    if (known) return known == 1;
    bool same = same_fields(a.ops[i].op, b.ops[j].op);
    const int arity = a.ops[i].arg_count();
    for (int k = 0; same && k < arity; ++k) {
        const std::int32_t ra = valid_arg(a.ops, i, k), rb = valid_arg(b.ops, j, k);
        // One invalid argument and one valid argument make the pair different, and two invalid
        // ones make it equal. Otherwise the named instructions are compared, and the memo keeps a
        // shared pair from being compared again.
        same = ra < 0 || rb < 0 ? ra < 0 && rb < 0 : same_at(a, std::size_t(ra), b, std::size_t(rb), memo);
    }
    known = same ? 1 : 2;
    return same;
}

}  // namespace

bool same_program(const math::Bytecode& a, const math::Bytecode& b) {
    // An empty program equals only another empty one.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    // Identical instruction lists are equal without any walk.
    if (a.ops == b.ops) return true;
    if (a.size() <= pairwise_limit && b.size() <= pairwise_limit) {
        thread_local std::vector<std::uint8_t> memo;
        // assign resets every cell to unknown. At the limit the table is 256 × 256 = 65,536 bytes,
        // and the thread_local buffer keeps its storage between calls.
        memo.assign(a.size() * b.size(), 0);
        // The walk starts at both outputs, so instructions the output never reaches are never
        // visited.
        return same_at(a, a.size() - 1, b, b.size() - 1, memo);
    }
    Class_map seen;
    seen.reserve(a.size() + b.size());
    // a is numbered first and b then goes through the same map, so equal structures land on equal
    // class numbers.
    const std::int64_t ca = classes(a, seen).back();
    return classes(b, seen).back() == ca;
}

bool same_programs(const Solution& a, const Solution& b) {
    if (a.equations.size() != b.equations.size()) return false;
    for (std::size_t i = 0; i < a.equations.size(); ++i)
        if (!same_program(a.equations[i], b.equations[i])) return false;
    return true;
}

std::uint64_t program_hash(const math::Bytecode& p) {
    const auto& ops = p.ops;
    // An empty program hashes to 0, and two empty programs are equal.
    if (ops.empty()) return 0;
    // Bottom-up, so a register shared many times is hashed once.
    thread_local std::vector<std::uint64_t> h;
    // Stale values left from an earlier call are never read: h[i] is written before any later
    // instruction reads it, because arguments only name r < i.
    h.resize(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::uint64_t seed = op_fields_hash(ops[i].op);
        const int arity = ops[i].arg_count();
        combine(seed, static_cast<std::uint64_t>(arity));
        for (int k = 0; k < arity; ++k) {
            const std::int32_t r = valid_arg(ops, i, k);
            // Every invalid argument hashes alike, as same_program treats them alike.
            combine(seed, r < 0 ? invalid_argument_hash : h[std::size_t(r)]);
        }
        h[i] = seed;
    }
    return h.back();
}

std::uint64_t solution_hash(const Solution& s) {
    std::uint64_t seed = s.equations.size() + golden;
    for (const math::Bytecode& p : s.equations) combine(seed, program_hash(p));
    // Key_hash uses this value unchanged as the bucket hash.
    return wang_mix64(seed);
}

// ---- Processed_cache ------------------------------------------------------

Processed_cache::Processed_cache(const Processed_cache& other)
    : capacity_(other.capacity_), entries_(other.entries_), hits_(other.hits_), misses_(other.misses_) {
    // The copied list has new nodes, while index_ would still point into other's list, so the
    // index is rebuilt from this object's entries.
    rebuild_index();
}

Processed_cache& Processed_cache::operator=(const Processed_cache& other) {
    if (this != &other) {
        capacity_ = other.capacity_;
        entries_ = other.entries_;
        hits_ = other.hits_;
        misses_ = other.misses_;
        rebuild_index();
    }
    return *this;
}

void Processed_cache::rebuild_index() {
    index_.clear();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(Key{it->hash, &it->solution}, it);
}

Processed_cache::List::iterator Processed_cache::find(const Solution& s, std::uint64_t hash) {
    // The lookup key points at the caller's s only while the lookup lasts. Key_equal runs
    // same_programs only when the hashes match.
    const auto found = index_.find(Key{hash, &s});
    return found == index_.end() ? entries_.end() : found->second;
}

bool Processed_cache::contains(const Solution& s) {
    const auto it = find(s, solution_hash(s));
    if (it == entries_.end()) {
        ++misses_;
        return false;
    }
    ++hits_;
    // splice keeps the node's iterators and pointers valid, so index_ needs no update.
    entries_.splice(entries_.begin(), entries_, it);
    return true;
}

void Processed_cache::insert(const Solution& s) {
    const std::uint64_t hash = solution_hash(s);
    const auto it = find(s, hash);
    // An equal entry is only moved to the front, so the set never holds two equal solutions.
    if (it != entries_.end()) {
        entries_.splice(entries_.begin(), entries_, it);
        return;
    }
    entries_.push_front(Entry{s, hash});
    // The key points at the solution inside the list node, which stays put until that node is
    // erased.
    index_.emplace(Key{hash, &entries_.front().solution}, entries_.begin());
    // With capacity 0 the new entry is evicted at once and the cache stays empty.
    evict_to(capacity_);
}

void Processed_cache::set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    evict_to(capacity_);
}

void Processed_cache::evict_to(std::size_t size) {
    while (entries_.size() > size) {
        // The erase comes before pop_back because Key_equal dereferences the stored pointer, which
        // must still be alive.
        index_.erase(Key{entries_.back().hash, &entries_.back().solution});
        entries_.pop_back();
    }
}

// Capacity is kept; only entries and counts go.
void Processed_cache::clear() {
    index_.clear();
    entries_.clear();
    hits_ = 0;
    misses_ = 0;
}

}  // namespace evo
