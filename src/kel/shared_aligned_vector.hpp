#pragma once
/// An aligned_vector whose copies share one block until one of them writes.
///
/// A search keeps several data sets that are mostly the same columns: the
/// data as received, the prepared copy, the training and validation subsets,
/// and those of the derived settings. With a million-row table each copy of
/// a column is megabytes, so copies share the column and the first write
/// through a copy that is not alone gives it a block of its own.
///
/// Reading through a const object never copies. Writing through a non-const
/// one (operator[], data(), begin(), resize, ...) first makes the block the
/// object's own. A pointer or reference obtained for writing stays valid for
/// writing only until the object is copied: a later copy shares the block
/// and would see those writes.

#include <atomic>
#include <utility>

#include "kel/aligned_vector.hpp"

namespace kel {

/// Same interface and archive layout as aligned_vector<T, Align, Reserved1,
/// Reserved2>. Copies may live in different threads; one object is used by
/// one thread at a time, as any value.
template <class T, int Align = 64, int Reserved1 = 1, int Reserved2 = 1>
class shared_aligned_vector {
public:
    using vector_type = aligned_vector<T, Align, Reserved1, Reserved2>;
    using value_type = T;
    using size_type = int;
    using iterator = T*;
    using const_iterator = const T*;

    shared_aligned_vector() noexcept = default;
    explicit shared_aligned_vector(int n) { own().resize(n); }
    shared_aligned_vector(int n, const T& value) { own().resize(n, value); }
    explicit shared_aligned_vector(vector_type&& v) : block_(new Block(std::move(v))) {}
    shared_aligned_vector(const shared_aligned_vector& other) noexcept : block_(other.block_) {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    shared_aligned_vector(shared_aligned_vector&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    shared_aligned_vector& operator=(const shared_aligned_vector& other) noexcept {
        shared_aligned_vector copy(other);
        swap(copy);
        return *this;
    }
    shared_aligned_vector& operator=(shared_aligned_vector&& other) noexcept {
        shared_aligned_vector gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~shared_aligned_vector() { release(block_); }

    const T* data() const noexcept { return block_ ? block_->v.data() : nullptr; }
    T* data() { return block_ ? own().data() : nullptr; }
    int size() const noexcept { return block_ ? block_->v.size() : 0; }
    int capacity() const noexcept { return block_ ? block_->v.capacity() : 0; }
    bool empty() const noexcept { return size() == 0; }

    T& operator[](int i) { return own()[i]; }
    const T& operator[](int i) const noexcept { return block_->v[i]; }
    T& back() { return own().back(); }
    const T& back() const noexcept { return block_->v.back(); }

    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size(); }

    void reserve(int n) {
        if (n > capacity()) own().reserve(n);
    }
    void resize(int n) {
        if (n != size()) own().resize(n);
    }
    void resize(int n, const T& value) {
        if (n != size()) own().resize(n, value);
    }
    void push_back(const T& value) {
        const T copy = value;  // value may live in the block being replaced
        own().push_back(copy);
    }
    /// Lets go of the block; the last holder wipes it.
    void clear() noexcept {
        release(block_);
        block_ = nullptr;
    }
    void assign(const T* first, int n) {
        vector_type v;
        v.assign(first, n);
        *this = shared_aligned_vector(std::move(v));
    }
    void swap(shared_aligned_vector& other) noexcept { std::swap(block_, other.block_); }

    /// Whether both read the same block (a copy nobody has written yet).
    bool shares_storage_with(const shared_aligned_vector& other) const noexcept {
        return block_ && block_ == other.block_;
    }

    template <class Archive>
    void save(Archive& ar, unsigned version) const {
        if (block_) {
            block_->v.save(ar, version);
        } else {
            vector_type().save(ar, version);
        }
    }
    template <class Archive>
    void load(Archive& ar, unsigned version) {
        vector_type v;
        v.load(ar, version);
        *this = shared_aligned_vector(std::move(v));
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()

private:
    struct Block {
        explicit Block(vector_type&& from) noexcept : v(std::move(from)) {}
        Block(const Block& other) : v(other.v) {}
        std::atomic<int> refs{1};
        vector_type v;
    };

    static void release(Block* b) noexcept {
        // The last holder deletes; acq_rel orders every holder's reads before
        // the wipe and before a writer that finds itself alone.
        if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
    }

    vector_type& own() {
        if (!block_) {
            block_ = new Block(vector_type());
        } else if (block_->refs.load(std::memory_order_acquire) != 1) {
            Block* mine = new Block(*block_);
            release(block_);
            block_ = mine;
        }
        return block_->v;
    }

    Block* block_ = nullptr;
};

}  // namespace kel
