// Apply through the loaded module at three picture sizes, beside memcpy and
// memset of the same bytes and beside the plain reference. Single thread.
// Every benchmark but memcpy also times memcpy of its own bytes right after
// its run and reports the ratio of its time to that as `x_memcpy`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_picture.h"
#include "filter_module.h"
#include "oval_fade_reference.h"

namespace {

using Clock = std::chrono::steady_clock;

// The median time of one memcpy of the picture's bytes, in seconds.
double MemcpySeconds(bench::Picture& picture) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        std::memcpy(picture.dst.data(), picture.src.data(), picture.bytes);
        benchmark::ClobberMemory();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 3, times.end());
    return times[3];
}

void Run(benchmark::State& state, const std::function<void(bench::Picture&)>& operation, bool compareToMemcpy) {
    bench::Picture picture(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)));
    operation(picture);  // first touch of the destination pages outside the timing
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        operation(picture);
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(picture.bytes));
    if (compareToMemcpy) {
        state.counters["x_memcpy"] = seconds / static_cast<double>(state.iterations()) / MemcpySeconds(picture);
    }
}

void Memcpy(benchmark::State& state) {
    Run(state, [](bench::Picture& p) { std::memcpy(p.dst.data(), p.src.data(), p.bytes); }, false);
}

void Memset(benchmark::State& state) {
    Run(state, [](bench::Picture& p) { std::memset(p.dst.data(), 255, p.bytes); }, true);
}

void Apply(benchmark::State& state) {
    const filter_host::FilterModule module = filter_host::FilterModule::Open(OVAL_FADE_MODULE_PATH);
    const filter_host::FilterHandle filter = module.CreateFilter();
    Run(state, [&](bench::Picture& p) { filter->Apply(p.width, p.height, p.src.data(), p.dst.data(), 0); }, true);
}

void ApplyInPlace(benchmark::State& state) {
    const filter_host::FilterModule module = filter_host::FilterModule::Open(OVAL_FADE_MODULE_PATH);
    const filter_host::FilterHandle filter = module.CreateFilter();
    Run(state, [&](bench::Picture& p) { filter->Apply(p.width, p.height, p.dst.data(), p.dst.data(), 0); }, true);
}

void Reference(benchmark::State& state) {
    Run(state, [](bench::Picture& p) { reference::Fade(p.width, p.height, p.src.data(), p.dst.data()); }, true);
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"w", "h"})->Args({1920, 1080})->Args({4096, 4096})->Args({8192, 8192});
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Memcpy)->Apply(Sizes);
BENCHMARK(Memset)->Apply(Sizes);
BENCHMARK(Apply)->Apply(Sizes);
BENCHMARK(ApplyInPlace)->Apply(Sizes);
BENCHMARK(Reference)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
