/*
 * Loads and saves data_set through XML archives and supplies the checks a received table must
 * pass. Saving always writes the binary form: each vector's count, each matrix's row and column
 * counts, then the raw bytes as one base64 element. Loading reads binary_format first. It then
 * takes either that binary form, decoding the base64 here and comparing the decoded byte count
 * with the counts, or Boost's element layout through the Array_elements and Matrix_elements
 * wrappers, which compare the claimed size with the dimensions before reading any item. Count
 * mismatches found while loading throw std::runtime_error through refuse().
 */
#include "glimra/data_set.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "kel/bounded_list.hpp"
#include "kel/xml_iarchive.hpp"

namespace glimra {

using boost::serialization::collection_size_type;
using boost::serialization::make_nvp;

float_matrix::float_matrix(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), values_(rows * cols, 0.0f) {}

float_matrix::float_matrix(std::size_t rows, std::size_t cols, std::vector<float> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
    // Dividing instead of multiplying rows by cols avoids an overflowing product: 2 x 3 needs
    // exactly 6 values, so 7 fails the remainder test and 3 fails the quotient test.
    if (cols != 0 && (values_.size() % cols != 0 || values_.size() / cols != rows))
        throw std::invalid_argument("float_matrix: the values do not fill the rows and columns");
    // Without columns, any row count is accepted as long as no values come with it.
    if (cols == 0 && !values_.empty())
        throw std::invalid_argument("float_matrix: values given for a matrix without columns");
}

bool data_set::is_valid() const noexcept {
    const std::size_t rows = X_.rows();
    // A member with no entries counts as absent, and otherwise needs one entry per row of X_: with
    // 5 rows, r_ may hold 0 or 5 ids but not 4.
    const auto per_row = [rows](std::size_t n) { return n == 0 || n == rows; };
    // Y_ may have columns and names while having no rows, since only its row count goes through
    // per_row.
    return rows > 0 && X_.cols() > 0 && per_row(r_.size()) && per_row(t_.size()) && per_row(w_.size()) &&
           per_row(Y_.rows()) && X_symbols_.size() == X_.cols() && Y_symbols_.size() == Y_.cols();
}

bool operator==(const data_set& a, const data_set& b) {
    return a.r_ == b.r_ && a.t_ == b.t_ && a.w_ == b.w_ && a.X_ == b.X_ && a.Y_ == b.Y_ &&
           a.X_symbols_ == b.X_symbols_ && a.Y_symbols_ == b.Y_symbols_;
}

std::string data_set_error(const data_set& data) {
    // The checks run in this order, so a table with neither rows nor columns reports "Data set too
    // small".
    if (data.X_.rows() == 0) return "Data set too small";
    if (data.X_.cols() == 0) return "Too few variables";
    if (!data.is_valid()) return "Data set is invalid";
    return {};
}

namespace {

// Every loader in this file reports count and encoding mismatches only as this std::runtime_error
// with its shared prefix.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("data_set archive: " + what); }

int checked_count(std::size_t n, const char* name) {
    // Archive counts are int elements, so a size above INT_MAX is refused when saving rather than
    // being truncated by the cast.
    if (n > static_cast<std::size_t>(INT_MAX)) refuse(std::string(name) + " is too large for its count element");
    return static_cast<int>(n);
}

// Base64 as Boost writes binary objects: 76-character lines, '=' padding.
// Decoding here rather than through the archive's own binary reader lets the
// text bound the allocation instead of the count the sender claims.
std::vector<unsigned char> decode_base64(const std::string& text, const char* name) {
    std::vector<unsigned char> out;
    // n characters yield at most 6n/8 bytes, and n/4*3+3 is never below that, so push_back never
    // reallocates.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int held = 0;
    // Once an '=' is seen, any further base64 character is refused, while whitespace after the
    // padding is still skipped.
    bool padding = false;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') { padding = true; continue; }
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        else refuse(std::string(name) + " holds a character that is not base64");
        if (padding) refuse(std::string(name) + " has base64 text after its padding");
        // Each character adds 6 bits, and once 8 are held the top byte goes out. The mask keeps
        // only the undrained bits, so at most 13 are ever held. Four characters give 24 bits, or
        // three bytes; three characters and '=' give 18 bits, or two bytes, and the 2 bits left
        // over are dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    return out;
}

template <class Archive>
std::vector<unsigned char> load_binary_element(Archive& ar, const char* name, std::uint64_t count,
                                               std::size_t item_size) {
    std::string text;
    ar >> make_nvp(name, text);
    std::vector<unsigned char> bytes = decode_base64(text, name);
    // Example: X_ with 2 rows and 3 columns expects 6 floats, so 24 bytes. Both 23 and 28 bytes
    // are refused.
    if (bytes.size() % item_size != 0 || bytes.size() / item_size != count)
        refuse(std::string(name) + " holds " + std::to_string(bytes.size()) + " bytes, its size elements say " +
               std::to_string(count) + " values");
    return bytes;
}

template <class Archive>
int load_count(Archive& ar, const std::string& name) {
    int n = 0;
    ar >> make_nvp(name.c_str(), n);
    // A negative count is refused here, so the casts to size_t and uint64_t in the callers never
    // see one.
    if (n < 0) refuse(name + " is negative");
    return n;
}

template <class Archive, class T>
void save_binary_vector(Archive& ar, const char* name, const std::vector<T>& v) {
    const int count = checked_count(v.size(), name);
    // The count element is named after the vector, so r_ gives "r__size__". It is written even
    // when zero, while the data element is omitted then, and load_binary_vector mirrors this by
    // returning at count 0.
    ar << make_nvp((std::string(name) + "_size__").c_str(), count);
    if (count != 0) ar << make_nvp(name, boost::serialization::make_binary_object(v.data(), v.size() * sizeof(T)));
}

template <class Archive, class T>
void load_binary_vector(Archive& ar, const char* name, std::vector<T>& v) {
    const int count = load_count(ar, std::string(name) + "_size__");
    v.clear();
    if (count == 0) return;
    const std::vector<unsigned char> bytes = load_binary_element(ar, name, static_cast<std::uint64_t>(count), sizeof(T));
    v.resize(static_cast<std::size_t>(count));
    // After load_binary_element returns, bytes.size() equals count x sizeof(T), so the copy
    // exactly fills the resized vector.
    std::memcpy(v.data(), bytes.data(), bytes.size());
}

template <class Archive>
void save_binary_matrix(Archive& ar, const char* name, const float_matrix& m) {
    const int rows = checked_count(m.rows(), name);
    const int cols = checked_count(m.cols(), name);
    ar << make_nvp((std::string(name) + "_rows__").c_str(), rows);
    ar << make_nvp((std::string(name) + "_cols__").c_str(), cols);
    // A matrix with rows but no columns, or columns but no rows, writes only its two dimensions.
    if (!m.values().empty())
        ar << make_nvp(name, boost::serialization::make_binary_object(m.values().data(),
                                                                     m.values().size() * sizeof(float)));
}

template <class Archive>
void load_binary_matrix(Archive& ar, const char* name, float_matrix& m) {
    const int rows = load_count(ar, std::string(name) + "_rows__");
    const int cols = load_count(ar, std::string(name) + "_cols__");
    // Both counts are at most INT_MAX, so their product fits in 64 bits without overflow.
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    std::vector<float> values;
    // A zero product means the save side wrote no data element, so none is read.
    if (count != 0) {
        const std::vector<unsigned char> bytes = load_binary_element(ar, name, count, sizeof(float));
        values.resize(static_cast<std::size_t>(count));
        std::memcpy(values.data(), bytes.data(), bytes.size());
    }
    // The constructor checks again that the values fill rows x cols.
    m = float_matrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), std::move(values));
}

// Boost's layout of a uBLAS unbounded_array: "size", then one "item" per
// value, as clients may send it (the server writes the binary form). Loading checks the size against the matrix's dimensions and grows
// with the items that actually arrive, so a forged size costs nothing.
struct Array_elements {
    std::vector<float>* v;
    std::size_t expected = 0;

    template <class Archive>
    void load(Archive& ar, unsigned /*version*/) {
        collection_size_type size;
        ar >> make_nvp("size", size);
        // The claimed size is compared with the dimensions before any item is read.
        if (static_cast<std::size_t>(size) != expected)
            refuse("a matrix's data holds " + std::to_string(static_cast<std::size_t>(size)) +
                   " values, its sizes say " + std::to_string(expected));
        v->clear();
        // Capping the reservation at 4096 means a large claimed size costs memory only as items
        // are actually read and pushed.
        v->reserve(std::min<std::size_t>(expected, 4096));
        for (std::size_t i = 0; i < expected; ++i) {
            float x = 0;
            ar >> make_nvp("item", x);
            v->push_back(x);
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

// Boost's layout of a uBLAS matrix: "size1", "size2", "data". Both wrapper
// types keep the default archive traits of the uBLAS classes they stand for,
// so their class information is written and read the same way.
struct Matrix_elements {
    float_matrix* m;

    template <class Archive>
    void load(Archive& ar, unsigned /*version*/) {
        collection_size_type size1;
        collection_size_type size2;
        ar >> make_nvp("size1", size1) >> make_nvp("size2", size2);
        const std::size_t rows = size1;
        const std::size_t cols = size2;
        // This is the same INT_MAX ceiling as the binary form, and on a 64-bit size_t it also
        // keeps rows * cols from overflowing.
        if (rows > static_cast<std::size_t>(INT_MAX) || cols > static_cast<std::size_t>(INT_MAX))
            refuse("a matrix has more than " + std::to_string(INT_MAX) + " rows or columns");
        std::vector<float> values;
        // Array_elements receives the product as the only size it will accept.
        Array_elements data{&values, rows * cols};
        ar >> make_nvp("data", data);
        *m = float_matrix(rows, cols, std::move(values));
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

template <class Archive>
void load_element_matrix(Archive& ar, const char* name, float_matrix& m) {
    Matrix_elements elements{&m};
    ar >> make_nvp(name, elements);
}

}  // namespace

template <class Archive>
void data_set::save(Archive& ar, unsigned /*version*/) const {
    // Whatever form a table arrived in, the server answers in the binary one.
    const bool binary = true;
    ar << make_nvp("binary_format", binary);
    // XML archives read elements in sequence, so this order must match load exactly.
    save_binary_vector(ar, "r_", r_);
    save_binary_vector(ar, "t_", t_);
    save_binary_vector(ar, "w_", w_);
    save_binary_matrix(ar, "X_", X_);
    save_binary_matrix(ar, "Y_", Y_);
    kel::save_list(ar, "X_symbols_", X_symbols_);
    kel::save_list(ar, "Y_symbols_", Y_symbols_);
}

template <class Archive>
void data_set::load(Archive& ar, unsigned /*version*/) {
    // The flag read here is kept in binary_format as a record of which form arrived, and it
    // decides how the five numeric members are read.
    ar >> make_nvp("binary_format", binary_format);
    if (binary_format) {
        load_binary_vector(ar, "r_", r_);
        load_binary_vector(ar, "t_", t_);
        load_binary_vector(ar, "w_", w_);
        load_binary_matrix(ar, "X_", X_);
        load_binary_matrix(ar, "Y_", Y_);
    } else {
        kel::serialize_list(ar, "r_", r_);
        kel::serialize_list(ar, "t_", t_);
        kel::serialize_list(ar, "w_", w_);
        load_element_matrix(ar, "X_", X_);
        load_element_matrix(ar, "Y_", Y_);
    }
    // Column names use the same layout in both forms.
    kel::serialize_list(ar, "X_symbols_", X_symbols_);
    kel::serialize_list(ar, "Y_symbols_", Y_symbols_);
}

// save is instantiated only for Boost's output archive and load for both input archives, so any
// other archive type fails to link.
template void data_set::save(boost::archive::xml_oarchive&, unsigned) const;
template void data_set::load(boost::archive::xml_iarchive&, unsigned);
template void data_set::load(kel::Xml_iarchive&, unsigned);

}  // namespace glimra
