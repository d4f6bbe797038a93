#pragma once
/// A growable array whose storage is aligned for whole-column vector loads.
///
/// Evaluators read a column through `data()` and `size()` (an `int`), so the
/// storage is one contiguous block aligned to `Align` bytes. Every block is
/// overwritten with zeros before it goes back to the allocator: data sets
/// may hold a client's private measurements, and freed heap must not keep them.

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string.h>  // explicit_bzero: a wipe the optimiser may not drop
#include <type_traits>
#include <utility>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/tracking.hpp>

#include "kel/archive_binary.hpp"

namespace kel {

namespace detail {

/// Reads the elements of an aligned_vector written in the element form
/// (`item` after `item` inside `data`); see aligned_vector::load.
template <class Vector>
struct Aligned_items {
    Vector* v;
    int count;
    template <class Archive>
    void serialize(Archive& ar, unsigned /*version*/) {
        // Growth follows the elements actually read, so a count that
        // promises more than the input holds costs nothing up front.
        v->clear();
        typename Vector::value_type item{};
        for (int i = 0; i < count; ++i) {
            ar >> boost::serialization::make_nvp("item", item);
            v->push_back(item);
        }
    }
};

/// The binary form of `data`: `bytes` bytes written as one base64 object
/// (see archive_binary.hpp).
struct Base64_out {
    const void* data;
    std::size_t bytes;
    template <class Archive>
    void serialize(Archive& ar, unsigned /*version*/) {
        save_base64(ar, data, bytes);
    }
};
struct Base64_in {
    void* data;
    std::size_t bytes;
    template <class Archive>
    void serialize(Archive& ar, unsigned /*version*/) {
        load_base64(ar, data, bytes);
    }
};

}  // namespace detail

/// Growable array of trivially copyable `T`, storage aligned to `Align`
/// bytes, sizes and indices as `int`. `Reserved1` and `Reserved2` complete the
/// type's name as other code spells it (`aligned_vector<double,64,1,1>`);
/// they change nothing.
///
/// Not thread-safe; a value type (copies own their storage).
template <class T, int Align = 64, int Reserved1 = 1, int Reserved2 = 1>
class aligned_vector {
    static_assert(std::is_trivially_copyable<T>::value, "aligned_vector holds plain values");
    static_assert(Align > 0 && (Align & (Align - 1)) == 0, "alignment must be a power of two");

public:
    using value_type = T;
    using size_type = int;
    using iterator = T*;
    using const_iterator = const T*;

    aligned_vector() noexcept = default;
    explicit aligned_vector(int n) { resize(n); }
    aligned_vector(int n, const T& value) { resize(n, value); }
    aligned_vector(const aligned_vector& other) { assign(other.data_, other.size_); }
    aligned_vector(aligned_vector&& other) noexcept { swap(other); }
    aligned_vector& operator=(const aligned_vector& other) {
        if (this != &other) {
            aligned_vector copy(other);
            swap(copy);
        }
        return *this;
    }
    aligned_vector& operator=(aligned_vector&& other) noexcept {
        if (this != &other) {
            aligned_vector gone(std::move(other));
            swap(gone);
        }
        return *this;
    }
    ~aligned_vector() { release(data_, capacity_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    int size() const noexcept { return size_; }
    int capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    T& operator[](int i) noexcept {
        assert(i >= 0 && i < size_);
        return data_[i];
    }
    const T& operator[](int i) const noexcept {
        assert(i >= 0 && i < size_);
        return data_[i];
    }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    /// Capacity becomes at least n; a reallocation takes the larger of n and
    /// size + size/2. Throws std::bad_alloc when memory runs out.
    void reserve(int n) {
        if (n <= capacity_) return;
        const long long grown = static_cast<long long>(size_) + size_ / 2;
        const int new_capacity = static_cast<int>(std::min<long long>(std::max<long long>(n, grown), INT_MAX));
        T* block = allocate(new_capacity);
        if (capacity_ > 0) std::memcpy(block, data_, static_cast<std::size_t>(capacity_) * sizeof(T));
        // A fresh block starts as zeros so elements exposed by resize never
        // show whatever the heap held before.
        std::memset(static_cast<void*>(block + capacity_), 0,
                    static_cast<std::size_t>(new_capacity - capacity_) * sizeof(T));
        release(data_, capacity_);
        data_ = block;
        capacity_ = new_capacity;
    }

    /// New elements keep what the storage holds (zeros unless earlier
    /// elements were shrunk away).
    void resize(int n) {
        assert(n >= 0);
        reserve(n);
        size_ = n;
    }

    /// Growing writes `value` into every new element; shrinking only drops.
    void resize(int n, const T& value) {
        assert(n >= 0);
        reserve(n);
        for (int i = size_; i < n; ++i) data_[i] = value;
        size_ = n;
    }

    void push_back(const T& value) {
        if (size_ == capacity_) {
            const T copy = value;  // value may live in the block being replaced
            reserve(size_ + 1);
            data_[size_++] = copy;
        } else {
            data_[size_++] = value;
        }
    }

    /// Releases the storage (wiped first).
    void clear() noexcept {
        release(data_, capacity_);
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    void assign(const T* first, int n) {
        assert(n >= 0);
        if (n > capacity_) {
            clear();
            reserve(n);
        }
        if (n > 0) std::memmove(static_cast<void*>(data_), first, static_cast<std::size_t>(n) * sizeof(T));
        size_ = n;
    }

    void swap(aligned_vector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    /// Archive layout: `count`; when count >= 1, `binary` (written true) and
    /// `data`, either one binary object of count * sizeof(T) bytes in memory
    /// order or count `item` elements. Readers accept both forms.
    template <class Archive>
    void save(Archive& ar, unsigned /*version*/) const {
        const int count = size_;
        ar << boost::serialization::make_nvp("count", count);
        if (count < 1) return;
        const bool binary = true;
        ar << boost::serialization::make_nvp("binary", binary);
        const detail::Base64_out out{data_, static_cast<std::size_t>(count) * sizeof(T)};
        ar << boost::serialization::make_nvp("data", out);
    }

    template <class Archive>
    void load(Archive& ar, unsigned /*version*/) {
        int count = 0;
        ar >> boost::serialization::make_nvp("count", count);
        if (count < 0)
            throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error,
                                                    "negative element count");
        clear();
        if (count == 0) return;
        bool binary = true;
        ar >> boost::serialization::make_nvp("binary", binary);
        if (binary) {
            load_base64(ar, count);
        } else {
            detail::Aligned_items<aligned_vector> items{this, count};
            ar >> boost::serialization::make_nvp("data", items);
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()

private:
    static T* allocate(int n) {
        return static_cast<T*>(
            ::operator new(static_cast<std::size_t>(n) * sizeof(T), std::align_val_t(Align)));
    }
    static void release(T* block, int capacity) noexcept {
        if (!block) return;
        explicit_bzero(block, static_cast<std::size_t>(capacity) * sizeof(T));
        ::operator delete(block, std::align_val_t(Align));
    }

    // The count in an archive comes from the network: before storage for it
    // is reserved, the input that is left must be able to hold its base64
    // text, so a count far beyond the input fails without the allocation.
    template <class Archive>
    void load_base64(Archive& ar, int count) {
        const std::size_t total = static_cast<std::size_t>(count) * sizeof(T);
        if (base64_chars_needed(total) > input_left(ar))
            throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error,
                                                    "binary data longer than the input");
        resize(count);
        detail::Base64_in in{data_, total};
        ar >> boost::serialization::make_nvp("data", in);
    }

    T* data_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
};

}  // namespace kel

namespace boost {
namespace serialization {

// The element form and the base64 wrappers stand where Boost's own array
// and binary wrappers would: no class information in the archive.
template <class Vector>
struct implementation_level<kel::detail::Aligned_items<Vector>> {
    typedef mpl::integral_c_tag tag;
    typedef mpl::int_<object_serializable> type;
    BOOST_STATIC_CONSTANT(int, value = object_serializable);
};
template <class Vector>
struct tracking_level<kel::detail::Aligned_items<Vector>> {
    typedef mpl::integral_c_tag tag;
    typedef mpl::int_<track_never> type;
    BOOST_STATIC_CONSTANT(int, value = track_never);
};

}  // namespace serialization
}  // namespace boost

BOOST_CLASS_IMPLEMENTATION(kel::detail::Base64_out, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(kel::detail::Base64_out, boost::serialization::track_never)
BOOST_CLASS_IMPLEMENTATION(kel::detail::Base64_in, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(kel::detail::Base64_in, boost::serialization::track_never)
