/*
 * Tests kel::shared_aligned_vector, whose copies share one aligned block until a write through
 * non-const access or a changing call gives the writer its own block. Reads and calls that change
 * nothing keep the sharing, and a sole owner writes in place. Archives must match those of the
 * plain aligned_vector both ways, also as matrix columns. A threaded test copies, writes and drops
 * copies of one column and checks that it stays intact.
 */
#include "kel/shared_aligned_vector.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kel/aligned_cols_matrix.hpp"
#include "kel/archive.hpp"

namespace {

using Shared = kel::shared_aligned_vector<double, 64, 1, 1>;
using Plain = kel::aligned_vector<double, 64, 1, 1>;

// Fills by push_back, so both vector types are built the same way.
template <class V>
V make(std::initializer_list<double> values) {
    V v;
    for (double x : values) v.push_back(x);
    return v;
}

// Iterates a const reference, so collecting values never unshares.
std::vector<double> values_of(const Shared& v) { return std::vector<double>(v.begin(), v.end()); }

TEST(Shared_aligned_vector, CopiesShareUntilOneWrites) {
    // Every way of writing through a copy gives the copy its own block and
    // leaves the original as it was.
    const std::vector<std::pair<const char*, std::function<void(Shared&)>>> writes = {
        {"operator[]", [](Shared& v) { v[1] = 20; }},
        {"data()", [](Shared& v) { v.data()[0] = 10; }},
        {"begin()", [](Shared& v) { *v.begin() = 10; }},
        {"back()", [](Shared& v) { v.back() = 30; }},
        {"push_back", [](Shared& v) { v.push_back(4); }},
        {"resize", [](Shared& v) { v.resize(5, 9.0); }},
        {"shrink", [](Shared& v) { v.resize(1); }},
        {"clear", [](Shared& v) { v.clear(); }},
        {"assign", [](Shared& v) { const double x[] = {7, 8}; v.assign(x, 2); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        // A fresh original for each write, so no case affects the next.
        const Shared original = make<Shared>({1, 2, 3});
        Shared copy = original;
        EXPECT_TRUE(copy.shares_storage_with(original));
        // as_const selects the const data(), which leaves the sharing as it is.
        EXPECT_EQ(std::as_const(copy).data(), original.data());
        write(copy);
        EXPECT_FALSE(copy.shares_storage_with(original));
        EXPECT_EQ(values_of(original), (std::vector<double>{1, 2, 3}));
        // Each write changes the size or at least one value, so the copy must differ.
        EXPECT_NE(values_of(copy), values_of(original));
    }
}

TEST(Shared_aligned_vector, AloneItWritesInPlace) {
    Shared v = make<Shared>({1, 2, 3});
    // The pointer is read through const, so taking it is not itself a write.
    const double* before = std::as_const(v).data();
    v[0] = 5;
    EXPECT_EQ(std::as_const(v).data(), before);
    {
        Shared gone = v;  // shared, then let go of before any write
    }
    // The copy is gone, so v is again the sole owner.
    v[1] = 6;
    EXPECT_EQ(std::as_const(v).data(), before);
    EXPECT_EQ(values_of(v), (std::vector<double>{5, 6, 3}));
    // The block starts on a 64-byte boundary, the alignment named in the type.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(before) % 64, 0u);
}

TEST(Shared_aligned_vector, ReadingACopyNeverCopiesIt) {
    const Shared a = make<Shared>({1, 2});
    Shared b = a;
    const Shared& read = b;
    double sum = 0;
    for (double x : read) sum += x;
    sum += read[0] + read.back();
    EXPECT_EQ(sum, 6);
    EXPECT_TRUE(b.shares_storage_with(a));
    // Calls that change nothing keep sharing too.
    b.resize(2);
    b.reserve(1);
    EXPECT_TRUE(b.shares_storage_with(a));
}

TEST(Shared_aligned_vector, ArchivesAreThoseOfAnAlignedVector) {
    // Stored data sets and clients' archives must read the same whichever
    // of the two a column is held in.
    const std::vector<std::vector<double>> cases = {{}, {1.5}, {1, NAN, -0.0, 1e300}};
    for (const auto& values : cases) {
        SCOPED_TRACE(values.size());
        Shared shared;
        Plain plain;
        for (double x : values) {
            shared.push_back(x);
            plain.push_back(x);
        }
        // Equal text from both types lets either type read the other's archives.
        EXPECT_EQ(kel::save_text(shared), kel::save_text(plain));
        EXPECT_EQ(kel::save_xml("v", shared), kel::save_xml("v", plain));

        Shared from_plain;
        kel::load_text(kel::save_text(plain), from_plain);
        Plain from_shared;
        kel::load_xml(kel::save_xml("v", shared), "v", from_shared);
        ASSERT_EQ(from_plain.size(), static_cast<int>(values.size()));
        ASSERT_EQ(from_shared.size(), static_cast<int>(values.size()));
        if (!values.empty()) {
            // memcmp compares bits, so NaN and -0.0 are checked exactly, which == would not do.
            EXPECT_EQ(std::memcmp(std::as_const(from_plain).data(), values.data(), values.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(from_shared.data(), values.data(), values.size() * sizeof(double)), 0);
        }
    }
    // Columns held in the shared type must archive like the default matrix's.
    kel::aligned_cols_matrix<double, 64, 1, 1, Shared> m;
    kel::aligned_cols_matrix<double> p;
    m.resize(2, 3);
    p.resize(2, 3);
    m[1][2] = p[1][2] = 4;
    EXPECT_EQ(kel::save_text(m), kel::save_text(p));
}

TEST(Shared_aligned_vector, LoadingIntoACopyLeavesTheOriginal) {
    const Shared original = make<Shared>({1, 2});
    Shared copy = original;
    // Loading writes into copy, which must unshare before its values are replaced.
    kel::load_text(kel::save_text(make<Shared>({3})), copy);
    EXPECT_EQ(values_of(copy), (std::vector<double>{3}));
    EXPECT_EQ(values_of(original), (std::vector<double>{1, 2}));
}

TEST(Shared_aligned_vector, CopiesWrittenInOtherThreadsLeaveTheSharedBlockAlone) {
    // Each thread takes copies of one column, writes some and drops them
    // while the others read theirs: under ThreadSanitizer this shows that
    // the block is copied, read and released without a race.
    Shared column(1000, 1.0);
    std::vector<std::thread> threads;
    std::vector<double> sums(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&column, &sums, t] {
            const Shared& source = column;
            for (int round = 0; round < 50; ++round) {
                // Copying through a const reference makes taking the copy a pure read of column.
                Shared mine = source;
                if (round % 2 == 0) mine[round] = t + 2.0;
                double sum = 0;
                for (double x : std::as_const(mine)) sum += x;
                sums[static_cast<std::size_t>(t)] += sum;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(sums[static_cast<std::size_t>(t)], 50 * 1000.0 + 25 * (t + 1.0));
    // No thread wrote column itself, so every element must still be 1.
    for (double x : std::as_const(column)) ASSERT_EQ(x, 1.0);
}

}  // namespace
