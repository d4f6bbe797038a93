// What one progress reply of a peer costs the server's network thread: a
// front of many entries none of which dominates another, read from its
// frame, held to the reply limits and merged, against the merge that
// inserts the entries one at a time.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "evo/engine/search_progress.hpp"
#include "kel/archive.hpp"
#include "net/client_connection.hpp"
#include "net/framing.hpp"

namespace {

evo::Search_progress wide_front(int n) {
    evo::Search_progress p;
    p.evaluations = 1000;
    for (int i = 0; i < n; ++i) {
        evo::Solution_item x;
        x.metrics = {1.0 + i, double(n - i)};
        p.front.front.push_back(x);
    }
    return p;
}

void merge_sorted(benchmark::State& state) {
    const evo::Search_progress peer = wide_front(int(state.range(0)));
    for (auto _ : state) {
        evo::Search_progress total;
        total.merge(peer);
        total.merge(wide_front(10));
        benchmark::DoNotOptimize(total.front.front.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(merge_sorted)->Arg(4096)->Arg(80000)->Unit(benchmark::kMillisecond);

// The merge as it was: every entry offered to the growing front in turn.
void merge_by_insertion(benchmark::State& state) {
    const evo::Search_progress peer = wide_front(int(state.range(0)));
    for (auto _ : state) {
        evo::Search_progress total;
        for (const auto& x : peer.front.front) total.front.insert(x);
        benchmark::DoNotOptimize(total.front.front.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(merge_by_insertion)->Arg(4096)->Arg(80000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reading the reply from its frame and holding it to the limits.
void read_and_check_reply(benchmark::State& state) {
    const std::string frame = net::encode_object_frame(kel::save_text(wide_front(int(state.range(0)))));
    for (auto _ : state) {
        evo::Search_progress p;
        kel::load_text(net::decode_blob(frame.data() + 4, frame.size() - 4), p);
        net::check_peer_progress(p);
        benchmark::DoNotOptimize(p.front.front.data());
    }
    state.counters["frame_bytes"] = double(frame.size());
}
BENCHMARK(read_and_check_reply)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
