// Cost of turning a message into a desktop object frame and back: archive,
// zlib and length words, without sockets.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/serialization/vector.hpp>

#include "kel/aligned_vector.hpp"
#include "kel/archive.hpp"
#include "net/framing.hpp"

namespace {

// i × 7919 % 10007 scatters the values instead of giving a rising ramp. They lie in [−3.0, 7.006],
// since the remainder runs from 0 to 10006.
std::vector<double> sample(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.001 * double(i * 7919 % 10007) - 3.0;
    return v;
}

void encode_object(benchmark::State& state) {
    const auto values = sample(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Both the archive text and the frame are built inside the loop, so the timing covers
        // save_text as well as encode_object_frame.
        const std::string frame = net::encode_object_frame(kel::save_text(values));
        bytes = frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Every iteration builds the same frame, so the size kept from the last one holds for all.
    state.counters["frame_bytes"] = double(bytes);
}
BENCHMARK(encode_object)->Arg(1000)->Arg(100000);

void decode_object(benchmark::State& state) {
    const std::string frame = net::encode_object_frame(kel::save_text(sample(static_cast<std::size_t>(state.range(0)))));
    for (auto _ : state) {
        std::vector<double> values;
        // The first four bytes of the frame are skipped and the rest goes to decode_blob. The
        // encoding done once above stays out of the timing.
        kel::load_text(net::decode_blob(frame.data() + 4, frame.size() - 4), values);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(decode_object)->Arg(1000)->Arg(100000);

// A data column travels as one base64 object.
kel::aligned_vector<double> column(std::size_t n) {
    // The sample is copied value by value into an aligned_vector, the type a data column is saved
    // as.
    kel::aligned_vector<double> v;
    for (double x : sample(n)) v.push_back(x);
    return v;
}

void save_column(benchmark::State& state) {
    const auto values = column(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kel::save_text(values).data());
    // Bytes count the raw doubles, n × 8, not the length of the saved text.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(save_column)->Arg(1000)->Arg(1000000);

void load_column(benchmark::State& state) {
    const std::string text = kel::save_text(column(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        kel::aligned_vector<double> values;
        kel::load_text(text, values);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(load_column)->Arg(1000)->Arg(1000000);

void blob_round_trip(benchmark::State& state) {
    // One repeated character compresses readily, so this round trip shows the cost with the data
    // easiest to shrink.
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        const std::string blob = net::encode_blob(text);
        benchmark::DoNotOptimize(net::decode_blob(blob.data(), blob.size()).size());
    }
    // Bytes count the input text once per iteration, even though it is both encoded and decoded.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(blob_round_trip)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
