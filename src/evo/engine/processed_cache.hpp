#pragma once
/// evo::Processed_cache: the solutions an island has already optimised and
/// offered to its report front, so that it does not offer them again; with
/// the structural hash and equality of solutions it keys them by.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "evo/engine/solution.hpp"

namespace evo {

/// Structural equality of two programs: their output instructions have
/// equal operators (math::Op equality: used fields only, NaN equal to NaN)
/// and equal arguments, recursively. Dead instructions and register numbers
/// do not matter. An argument that names no earlier instruction equals only
/// another such argument. Two empty programs are equal.
bool same_program(const math::Bytecode& a, const math::Bytecode& b);

/// The same number of programs, pairwise same_program.
bool same_programs(const Solution& a, const Solution& b);

/// Hash of a program's output instruction: its operator's used fields,
/// combined with its arity and then with its arguments' hashes, in the manner
/// of boost::hash_combine (seed ^= v + 0x9E3779B9 + (seed << 6) + (seed >> 2)).
/// Equal under same_program implies equal hashes.
std::uint64_t program_hash(const math::Bytecode& p);

/// The programs' hashes combined from (program count + 0x9E3779B9), then
/// mixed with Thomas Wang's 64-bit integer hash.
std::uint64_t solution_hash(const Solution& s);

/// Thomas Wang's 64-bit integer mix.
constexpr std::uint64_t wang_mix64(std::uint64_t k) {
    k = k * 0x1FFFFFull - 1;
    k ^= k >> 24;
    k *= 265;
    k ^= k >> 14;
    k *= 21;
    k ^= k >> 28;
    k *= 0x80000001ull;
    return k;
}

/// An LRU set of solutions keyed by same_programs. Owned by one island
/// thread; not synchronised.
class Processed_cache {
public:
    explicit Processed_cache(std::size_t capacity = 0) : capacity_(capacity) {}

    Processed_cache(const Processed_cache& other);
    Processed_cache& operator=(const Processed_cache& other);
    Processed_cache(Processed_cache&&) = default;
    Processed_cache& operator=(Processed_cache&&) = default;

    /// A lookup: on a hit the entry becomes the most recent. Counts a hit or
    /// a miss.
    bool contains(const Solution& s);
    /// Adds s as the most recent entry (an equal entry is only refreshed);
    /// the least recently used entry goes when the set would exceed the
    /// capacity.
    void insert(const Solution& s);

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }
    /// Evicts from the least recent end down to the new capacity.
    void set_capacity(std::size_t capacity);
    std::uint64_t hits() const { return hits_; }
    std::uint64_t misses() const { return misses_; }
    /// Drops every entry and both counts.
    void clear();

private:
    struct Entry {
        Solution solution;
        std::uint64_t hash;
    };
    using List = std::list<Entry>;  // most recent first
    struct Key {
        std::uint64_t hash;
        const Solution* solution;
    };
    struct Key_hash {
        std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.hash); }
    };
    struct Key_equal {
        bool operator()(const Key& a, const Key& b) const {
            return a.hash == b.hash && same_programs(*a.solution, *b.solution);
        }
    };

    List::iterator find(const Solution& s, std::uint64_t hash);
    void evict_to(std::size_t size);
    void rebuild_index();

    std::size_t capacity_;
    List entries_;
    std::unordered_map<Key, List::iterator, Key_hash, Key_equal> index_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

}  // namespace evo
