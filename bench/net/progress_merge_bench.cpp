// What one progress request costs a server of a peer tree: decoding a peer's
// progress reply (the desktop object frame) and merging the replies of its
// direct peers and its own search into one record. A server of a tree dealt
// into two groups merges 3 records whatever the tree's size; a server that
// drove every peer itself would merge one per server.
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "evo/engine/search_progress.hpp"
#include "kel/archive.hpp"
#include "net/framing.hpp"

namespace {

using math::Bytecode;
using math::Op;
using math::RegisterOp;

/// A front as a search reports it: `entries` formulas of growing complexity
/// and falling error, each a program of a few register operations; `server`
/// shifts the errors so that the fronts of different servers interleave.
evo::Search_progress progress_of(int entries, int server) {
    evo::Search_progress p;
    p.evaluations = 1000000;
    p.generations = 500;
    p.cores_in_use = 1;
    for (int i = 0; i < entries; ++i) {
        const double complexity = 1 + 2 * i;
        const double error = std::exp(-0.2 * i) * (1 + 0.05 * ((server * 7919 + i * 104729) % 19 - 9) / 9.0);
        std::vector<RegisterOp> ops;
        for (int k = 0; k <= i / 2; ++k) ops.emplace_back(Op::make_constant(0.1 * (k + 1) + 1e-3 * server), k, k, k);
        evo::Solution_item x;
        x.object.encoding = evo::Solution({Bytecode(ops)});
        x.object.fitness = error;
        x.object.age = 100 + i;
        x.metrics = {error, complexity};
        p.front.insert(x);
    }
    return p;
}

// One reply of a peer, as the peer connection decodes it every 100 ms.
void decode_progress_reply(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    const std::string frame = net::encode_object_frame(kel::save_text(progress_of(entries, 1)));
    for (auto _ : state) {
        evo::Search_progress p;
        kel::load_text(net::decode_blob(frame.data() + 4, frame.size() - 4), p);
        benchmark::DoNotOptimize(p.front.front.data());
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(decode_progress_reply)->Arg(10)->Arg(30)->Arg(60);

// One progress request: `records` fronts merged into an empty record, as
// Client::get_progress merges its direct peers and its local search.
void merge_progress(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    const int entries = static_cast<int>(state.range(1));
    std::vector<evo::Search_progress> parts;
    for (int s = 0; s < records; ++s) parts.push_back(progress_of(entries, s));
    std::size_t front = 0;
    for (auto _ : state) {
        evo::Search_progress out;
        for (const auto& part : parts) out.merge(part);
        front = out.front.front.size();
        benchmark::DoNotOptimize(out.front.front.data());
    }
    state.counters["merged_front"] = static_cast<double>(front);
}
// 3: a server of the tree (two direct peers and itself), at any size; 31
// and 1000: one server driving every peer of a 31- or 1000-server search.
BENCHMARK(merge_progress)->Args({3, 30})->Args({31, 30})->Args({1000, 30})->Args({3, 60});

}  // namespace
