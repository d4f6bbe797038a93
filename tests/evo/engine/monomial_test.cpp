/*
 * Checks evo::next_monomial, which steps a monomial (term indices kept non-increasing) through all
 * monomials of degree 1, then degree 2, up to a maximum, and returns false after the last one. It
 * also checks evo::enumerate_monomial_models, which hands lists of monomials to a visitor: valid
 * filters partial lists, evaluate receives complete ones and stop ends the run.
 */
#include "evo/engine/monomial.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using evo::Monomial;

// Starts from the empty monomial, which is not itself collected, and gathers successors until none
// is left.
std::vector<Monomial> successors(int terms, int max_degree) {
    std::vector<Monomial> out;
    Monomial v;
    while (evo::next_monomial(v, terms, max_degree)) out.push_back(v);
    return out;
}

std::vector<std::vector<Monomial>> models(int terms, int max_degree, int size,
                                          std::function<bool(const std::vector<Monomial>&)> valid = {}) {
    std::vector<std::vector<Monomial>> out;
    evo::Monomial_model_visitor visitor;
    visitor.valid = valid ? valid : [](const std::vector<Monomial>&) { return true; };
    visitor.evaluate = [&](const std::vector<Monomial>& m) { out.push_back(m); };
    visitor.stop = [] { return false; };
    evo::enumerate_monomial_models(terms, max_degree, size, visitor);
    return out;
}

TEST(Monomial, SuccessorsOfThreeTermsUpToDegreeTwo) {
    const std::vector<Monomial> want = {{0}, {1}, {2}, {0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {2, 2}};
    EXPECT_EQ(successors(3, 2), want);
    Monomial last{2, 2};
    EXPECT_FALSE(evo::next_monomial(last, 3, 2));
    EXPECT_EQ(last, (Monomial{2, 2}));
}

TEST(Monomial, SuccessorsStayNonIncreasingAndCountEveryMonomialOnce) {
    // Monomials of degree 1..4 in 3 terms: 3 + 6 + 10 + 15.
    const std::vector<Monomial> all = successors(3, 4);
    EXPECT_EQ(all.size(), 34u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Non-increasing indices give each multiset of terms a single form, so with the
        // distinctness check the count of 34 means each monomial appears once.
        for (std::size_t p = 0; p + 1 < all[i].size(); ++p) EXPECT_GE(all[i][p], all[i][p + 1]);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
    }
    EXPECT_EQ(successors(1, 3), (std::vector<Monomial>{{0}, {0, 0}, {0, 0, 0}}));
    EXPECT_TRUE(successors(0, 3).empty());
}

TEST(Monomial, ModelsOfOneDegreeTwoMonomialInOrder) {
    const std::vector<std::vector<Monomial>> want = {{{0, 0}}, {{1, 0}}, {{2, 0}}, {{1, 1}}, {{2, 1}}, {{2, 2}}};
    EXPECT_EQ(models(3, 2, 2), want);
}

TEST(Monomial, ModelsOfTwoMonomialsAreIncreasingAndEndAtFullDegree) {
    // Two terms, degree 2: the monomials run (0), (1), (0,0), (1,0), (1,1).
    const std::vector<std::vector<Monomial>> want = {
        {{0}, {0, 0}},    {{0}, {1, 0}},    {{0}, {1, 1}},    {{1}, {0, 0}}, {{1}, {1, 0}},
        {{1}, {1, 1}},    {{0, 0}, {1, 0}}, {{0, 0}, {1, 1}}, {{1, 0}, {1, 1}}};
    // (0) and (1) each pair with the three degree-2 monomials, (0,0) with the two after it and
    // (1,0) with (1,1): 3 + 3 + 2 + 1 = 9.
    EXPECT_EQ(models(2, 2, 3), want);
}

TEST(Monomial, InvalidPartialListsAreNotExtended) {
    // Refusing any list that holds the monomial (1) cuts every model that
    // would start with it, and only those.
    const auto refuse_1 = [](const std::vector<Monomial>& list) {
        for (const Monomial& m : list)
            if (m == Monomial{1}) return false;
        return true;
    };
    const auto got = models(2, 2, 3, refuse_1);
    for (const auto& m : got) EXPECT_NE(m[0], Monomial{1});
    // Three of the nine models start with (1), and (1) cannot come second because the last entry
    // is of degree 2, so 6 remain.
    EXPECT_EQ(got.size(), 6u);
    EXPECT_TRUE(models(3, 2, 1).empty());
}

TEST(Monomial, StopEndsTheEnumeration) {
    int seen = 0;
    evo::Monomial_model_visitor visitor;
    visitor.valid = [](const std::vector<Monomial>&) { return true; };
    visitor.evaluate = [&](const std::vector<Monomial>&) { ++seen; };
    visitor.stop = [&] { return seen >= 4; };
    evo::enumerate_monomial_models(4, 5, 5, visitor);
    EXPECT_EQ(seen, 4);
}

}  // namespace
