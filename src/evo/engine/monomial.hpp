#pragma once
/// Monomials over the basis terms of a linear model, their enumeration
/// order, and the depth-first enumeration of models made of them.

#include <functional>
#include <vector>

namespace evo {

/// A product of basis terms with repetition: term indices in non-increasing
/// order; its length is its degree. The empty monomial stands for 1.
using Monomial = std::vector<int>;

/// Replaces `v` by the monomial after it among the products of `terms`
/// terms of degree at most `max_degree`, and returns true; returns false,
/// leaving `v` as it was, when it is the last one. From the empty monomial
/// the order runs through the terms (0), (1), ..., (n-1), then the degree-2
/// monomials (0,0), (1,0), ..., (n-1,0), (1,1), (2,1), ..., (n-1,n-1), and so
/// on up to max_degree.
bool next_monomial(Monomial& v, int terms, int max_degree);

/// What the model enumeration asks of its caller.
struct Monomial_model_visitor {
    /// Whether a list of monomials could still fit into a program (checked
    /// on each partial list before it is extended).
    std::function<bool(const std::vector<Monomial>&)> valid;
    /// Called with every complete model's monomials (the constant column
    /// not included).
    std::function<void(const std::vector<Monomial>&)> evaluate;
    /// Ends the enumeration as soon as it holds.
    std::function<bool()> stop;
};

/// Enumerates every model made of the constant column and `size` - 1
/// monomials of `terms` terms, in strictly increasing enumeration order,
/// whose last monomial has degree exactly `max_degree`, depth first: a
/// partial list is extended only when `valid` accepts it with a copy of its
/// last monomial appended. Does nothing for size below 2.
void enumerate_monomial_models(int terms, int max_degree, int size, const Monomial_model_visitor& visitor);

}  // namespace evo
