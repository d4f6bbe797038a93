#pragma once
/// The numeric table of the Public API.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/serialization/split_member.hpp>

namespace glimra {

/// A row-major matrix of floats; in archives it takes the place of a uBLAS
/// matrix<float> with unbounded array storage.
class float_matrix {
public:
    float_matrix() = default;
    /// rows x cols zeros.
    float_matrix(std::size_t rows, std::size_t cols);
    /// Takes `values` row after row; throws std::invalid_argument unless it
    /// holds rows x cols of them.
    float_matrix(std::size_t rows, std::size_t cols, std::vector<float> values);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    float& operator()(std::size_t row, std::size_t col) { return values_[row * cols_ + col]; }
    float operator()(std::size_t row, std::size_t col) const { return values_[row * cols_ + col]; }
    /// The rows x cols values, row after row.
    const std::vector<float>& values() const noexcept { return values_; }

    friend bool operator==(const float_matrix& a, const float_matrix& b) {
        return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.values_ == b.values_;
    }
    friend bool operator!=(const float_matrix& a, const float_matrix& b) { return !(a == b); }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<float> values_;
};

/// Rows of input values (X_) and optional output values (Y_) with their
/// column names, and optional per-row ids, times and weights.
///
/// Archive elements, in order: "binary_format", then "r_", "t_", "w_",
/// "X_", "Y_" in the form it names, then "X_symbols_", "Y_symbols_".
/// The binary form (always written) gives each vector as N_size__ and each
/// matrix as N_rows__, N_cols__, followed by the raw values as one base64
/// element N when there are any; the element form is Boost's own layout of
/// std::vector and of a uBLAS matrix. Loading accepts both and never
/// allocates more than the archive text backs: counts that disagree with
/// the values present throw std::runtime_error. Instantiated for XML
/// archives only: Boost's own and kel::Xml_iarchive.
class data_set {
public:
    /// The form the numeric members were read in; saving always writes the
    /// binary form.
    bool binary_format = true;
    std::vector<int> r_;
    std::vector<float> t_;
    std::vector<float> w_;
    float_matrix X_;
    float_matrix Y_;
    std::vector<std::string> X_symbols_;
    std::vector<std::string> Y_symbols_;

    /// X_ has rows and columns; r_, t_, w_ are empty or one per row; Y_ has
    /// no rows or one per row; one name per column of X_ and of Y_.
    bool is_valid() const noexcept;

    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()

    friend bool operator==(const data_set& a, const data_set& b);
};

/// Why a received table cannot be used, as the client is told: "Data set
/// too small" (no rows), "Too few variables" (no columns), "Data set is
/// invalid" (any other failure of is_valid()); empty when it can.
std::string data_set_error(const data_set& data);

}  // namespace glimra
