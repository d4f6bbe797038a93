#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "evo/settings/settings.hpp"

namespace evo {

namespace {

/// ceil(fraction * rows) kept within [0, limit]; NaN gives 0.
int ceil_count(double fraction, int rows, int limit) {
    const double n = std::ceil(fraction * rows);
    if (!(n > 0)) return 0;
    return n >= limit ? limit : static_cast<int>(n);
}

/// Smallest row count among the series of both subsets; 0 when the training
/// subset has no series.
int shortest_series(const math::Data_set& training, const math::Data_set& validation) {
    if (training.series.empty()) return 0;
    int r = INT_MAX;
    for (const math::Data_set* d : {&training, &validation})
        for (const auto& s : d->series) r = std::min(r, s.rows());
    return r;
}

/// The rows of `d` whose global number is below `count` get their weight
/// multiplied by `factor` (a missing weight vector starts at 1.0).
void scale_leading_weights(math::Data_set& d, int count, double factor) {
    int g = 0;
    for (auto& s : d.series) {
        if (g >= count) break;
        if (s.w.empty()) s.w.resize(s.rows(), 1.0);
        for (int r = 0; r < s.rows() && g < count; ++r, ++g) s.w[r] *= factor;
    }
}

}  // namespace

int target_history_depth(const math::Expression& e) {
    // Depth-first over (node, rows looked back on the way to it).
    constexpr std::int64_t cap = INT_MAX - 1;
    std::int64_t deepest = 0;
    std::vector<std::pair<const math::Expression*, std::int64_t>> stack{{&e, 0}};
    while (!stack.empty()) {
        auto [node, reach] = stack.back();
        stack.pop_back();
        if (math::op::is_history_op(node->op.id)) reach = std::min<std::int64_t>(cap, reach + std::llabs(node->op.integer));
        deepest = std::max(deepest, reach);
        for (const auto& a : node->args) stack.emplace_back(&a, reach);
    }
    return static_cast<int>(deepest);
}

void Settings::split_data(bool force_keep_all_rows) {
    const bool keep_all = force_keep_all_rows || uses_history_operators();
    const int d = std::max(working_data.rows(), 0);
    double e = 10000.0 / (d + 10000.0);
    double f = 0.9 * e;
    if (1 - e > f) f = std::min(1 - e, 90000.0 / (d + 90000.0));
    if (d < 50) {
        e = 1;
        f = 1;
    } else if (d < 150) {
        e = 1;
    }

    const int mode = data_mode();
    bool kept_all = keep_all;
    if (mode == 0) {
        working_data.split(e, f, true, training_data, validation_data, keep_all);
    } else if (mode == 1) {
        // Train on the leading rows, validate on all of them; the training
        // rows count less in validation so both parts weigh alike.
        const double t = std::min(e, 2.0 / 3.0);
        working_data.split(t, 1.0, false, training_data, validation_data, false);
        kept_all = false;
        const int c = ceil_count(t, d, d);
        const int v = c >= 2 ? c : 1;
        scale_leading_weights(validation_data, c, 1.0 / v);
        validation_data.compute_stats();
    } else {
        working_data.split(data_custom_train_fraction(), data_custom_validation_fraction(),
                           data_custom_split_mode() == 0, training_data, validation_data, keep_all);
    }

    int depth = 0;
    if (kept_all) {
        const int r = shortest_series(training_data, validation_data);
        const int u = mode == 2 ? ceil_count(data_custom_history_fraction(), r, r) : r / 5;
        const int w = std::max(std::min(r - 2, u) - 1, 1);
        depth = std::max(w, target_history_depth(target));
    }
    if (has_override_max_history_offset()) depth = override_max_history_offset(depth);
    // Windows are taken modulo depth + 1, which must stay an int.
    depth = std::min(depth, INT_MAX - 1);
    context.set_history(depth, working_data.columns());
}

}  // namespace evo
