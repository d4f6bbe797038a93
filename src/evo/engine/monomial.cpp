#include "evo/engine/monomial.hpp"

#include <algorithm>
#include <cstddef>

namespace evo {

bool next_monomial(Monomial& v, int terms, int max_degree) {
    if (terms < 1) return false;
    Monomial w = v;
    std::size_t position = 0;
    for (;;) {
        if (position == w.size()) {
            // A degree beyond the maximum is not a successor.
            if (int(position) >= max_degree) return false;
            w.push_back(0);
            break;
        }
        if (++w[position] < terms) break;
        w[position] = 0;
        if (int(++position) >= max_degree) return false;
    }
    // Back to non-increasing order: each index at least the one after it.
    for (std::size_t p = w.size() - 1; p-- > 0;) w[p] = std::max(w[p], w[p + 1]);
    v = std::move(w);
    return true;
}

namespace {

void extend(std::vector<Monomial>& list, int terms, int max_degree, std::size_t models_of,
            const Monomial_model_visitor& visitor) {
    // By index: deeper levels push onto the list.
    const std::size_t at = list.size();
    list.push_back(list.empty() ? Monomial() : list.back());
    if (visitor.valid(list)) {
        while (!visitor.stop() && next_monomial(list[at], terms, max_degree)) {
            if (list.size() == models_of) {
                // The last monomial of a model has the full degree.
                bool more = true;
                while (int(list[at].size()) < max_degree && (more = next_monomial(list[at], terms, max_degree))) {
                }
                if (!more) break;
                visitor.evaluate(list);
            } else {
                extend(list, terms, max_degree, models_of, visitor);
            }
        }
    }
    list.pop_back();
}

}  // namespace

void enumerate_monomial_models(int terms, int max_degree, int size, const Monomial_model_visitor& visitor) {
    if (size < 2 || terms < 1 || max_degree < 1) return;
    std::vector<Monomial> list;
    extend(list, terms, max_degree, std::size_t(size - 1), visitor);
}

}  // namespace evo
