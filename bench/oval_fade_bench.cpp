// Apply through the loaded module at three picture sizes, beside memcpy and
// memset of the same bytes and beside the plain reference. Single thread.
// Every benchmark but memcpy also times memcpy of its own bytes right after
// its run and reports the ratio of its time to that as `x_memcpy`; Apply
// also times the memory traffic alone (rows streamed in memory order, below)
// and reports `x_traffic`.
//
// --path=avx2|sse2|portable times the engine over that path's kernels,
// linked in, in place of the module's own choice.
//
// Three more show what the order of rows costs the memory alone, with no
// arithmetic: each row is filled at both ends and copied in the middle with
// streaming stores, with the rows in memory order, in mirrored pairs (the
// centre row outwards, each row beside its mirror, as Apply walks pictures
// that fit the caches) and in mirrored blocks of rows (as Apply walks larger
// ones, to share its weights between a row and its mirror).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "bench_picture.h"
#include "fade_engine.h"
#include "fade_paths.h"
#include "filter_host/filter_module.h"
#include "oval_fade_reference.h"

namespace {

using Clock = std::chrono::steady_clock;

void RowsStreamedInMemoryOrder(bench::Picture& p);

// The median time of one run of `operation` on the picture, in seconds.
double MedianSeconds(bench::Picture& picture, void (*operation)(bench::Picture&)) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        operation(picture);
        benchmark::ClobberMemory();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 3, times.end());
    return times[3];
}

void CopyPicture(bench::Picture& p) {
    std::memcpy(p.dst.data(), p.src.data(), p.bytes);
}

// What a benchmark's time is divided by, each measured right after its run.
enum class Against { Nothing, Memcpy, MemcpyAndTraffic };

void Run(benchmark::State& state, const std::function<void(bench::Picture&)>& operation, Against against) {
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
    const double perRun = seconds / static_cast<double>(state.iterations());
    if (against != Against::Nothing) {
        state.counters["x_memcpy"] = perRun / MedianSeconds(picture, CopyPicture);
    }
    if (against == Against::MemcpyAndTraffic) {
        state.counters["x_traffic"] = perRun / MedianSeconds(picture, RowsStreamedInMemoryOrder);
    }
}

void Memcpy(benchmark::State& state) {
    Run(state, CopyPicture, Against::Nothing);
}

void Memset(benchmark::State& state) {
    Run(state, [](bench::Picture& p) { std::memset(p.dst.data(), 255, p.bytes); }, Against::Memcpy);
}

void Reference(benchmark::State& state) {
    Run(state, [](bench::Picture& p) { reference::Fade(p.width, p.height, p.src.data(), p.dst.data()); },
        Against::Memcpy);
}

constexpr std::size_t kLine = 64;

std::size_t BytesToLine(const std::uint8_t* at) {
    return (kLine - (reinterpret_cast<std::uintptr_t>(at) & (kLine - 1))) & (kLine - 1);
}

// memcpy (src == nullptr: memset to 255) with streaming stores on the whole
// cache lines of the destination, where the processor has them; FinishStreams
// orders them. Each line's stores are issued back to back, and the copy and
// the fill have loops of their own: a test between the stores of a line
// already slows them down by half.
void StreamSpan(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes) {
    const auto plain = [&](std::size_t from, std::size_t count) {
        src != nullptr ? std::memcpy(dst + from, src + from, count) : std::memset(dst + from, 255, count);
    };
#if defined(__SSE2__) || defined(_M_X64)
    std::size_t done = std::min(bytes, BytesToLine(dst));
    plain(0, done);
    const auto line = [&](std::size_t at, auto part) {
        for (std::size_t k = 0; k < kLine; k += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + k), part(at + k));
        }
    };
    if (src != nullptr) {
        for (; done + kLine <= bytes; done += kLine) {
            line(done, [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)); });
        }
    } else {
        for (; done + kLine <= bytes; done += kLine) {
            line(done, [](std::size_t) { return _mm_set1_epi8(-1); });
        }
    }
    plain(done, bytes - done);
#else
    plain(0, bytes);
#endif
}

void FinishStreams() {
#if defined(__SSE2__) || defined(_M_X64)
    _mm_sfence();
#endif
}

// A tenth of the row white at each end and the rest copied, about the shares
// of a faded picture, with a source read only where it is copied.
void StreamRow(bench::Picture& p, std::int64_t y) {
    const std::size_t stride = RowStride(p.width);
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(p.width);
    const std::size_t white = rowBytes / 10;
    const std::size_t offset = static_cast<std::size_t>(y) * stride;
    StreamSpan(nullptr, p.dst.data() + offset, white);
    StreamSpan(p.src.data() + offset + white, p.dst.data() + offset + white, rowBytes - 2 * white);
    StreamSpan(nullptr, p.dst.data() + offset + rowBytes - white, white);
}

void RowsStreamedInMemoryOrder(bench::Picture& p) {
    for (std::int64_t y = 0; y < p.height; ++y) {
        StreamRow(p, y);
    }
    FinishStreams();
}

void StreamedRowsInMemoryOrder(benchmark::State& state) {
    Run(state, RowsStreamedInMemoryOrder, Against::Memcpy);
}

void StreamedRowsInMirroredPairs(benchmark::State& state) {
    Run(state,
        [](bench::Picture& p) {
            const std::int64_t halfHeight = p.height / 2;
            for (std::int64_t k = halfHeight; k >= 0; --k) {
                StreamRow(p, halfHeight - k);
                if (k > 0 && halfHeight + k < p.height) {
                    StreamRow(p, halfHeight + k);
                }
            }
            FinishStreams();
        },
        Against::Memcpy);
}

// Blocks of 16 rows of the upper half in memory order, each followed by its
// mirror block of the lower half, also in memory order: about the blocks in
// which Apply walks pictures larger than the caches.
void StreamedRowsInMirroredBlocks(benchmark::State& state) {
    Run(state,
        [](bench::Picture& p) {
            constexpr std::int64_t kBlockRows = 16;
            const std::int64_t upperRows = (p.height + 1) / 2;
            for (std::int64_t first = 0; first < upperRows; first += kBlockRows) {
                const std::int64_t end = std::min(upperRows, first + kBlockRows);
                for (std::int64_t y = first; y < end; ++y) {
                    StreamRow(p, y);
                }
                for (std::int64_t y = std::max(upperRows, p.height - end); y < p.height - first; ++y) {
                    StreamRow(p, y);
                }
            }
            FinishStreams();
        },
        Against::Memcpy);
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"w", "h"})->Args({1920, 1080})->Args({4096, 4096})->Args({8192, 8192});
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Apply through the loaded module, as a host calls it.
void RegisterModuleApply() {
    const auto apply = [](benchmark::State& state, bool inPlace) {
        const filter_host::FilterModule module = filter_host::FilterModule::Open(OVAL_FADE_MODULE_PATH);
        const filter_host::FilterHandle filter = module.CreateFilter();
        Run(state,
            [&](bench::Picture& p) {
                filter->Apply(p.width, p.height, inPlace ? p.dst.data() : p.src.data(), p.dst.data(), 0);
            },
            Against::MemcpyAndTraffic);
    };
    benchmark::RegisterBenchmark("Apply", apply, false)->Apply(Sizes);
    benchmark::RegisterBenchmark("ApplyInPlace", apply, true)->Apply(Sizes);
}

// The engine over one path's kernels, in place of the module's choice.
void RegisterPathApply(const std::string& name, const oval_fade::FadeKernels& kernels) {
    const auto apply = [&kernels](benchmark::State& state, bool inPlace) {
        Run(state,
            [&](bench::Picture& p) {
                oval_fade::FadeImage(kernels, p.width, p.height, inPlace ? p.dst.data() : p.src.data(), p.dst.data());
            },
            Against::MemcpyAndTraffic);
    };
    benchmark::RegisterBenchmark(("Apply/" + name).c_str(), apply, false)->Apply(Sizes);
    benchmark::RegisterBenchmark(("ApplyInPlace/" + name).c_str(), apply, true)->Apply(Sizes);
}

// The path named by a --path= argument, which is taken out of the arguments;
// false when the name is unknown or this processor does not run the path.
bool TakePathArgument(int& argc, char** argv, std::string& name, const oval_fade::FadeKernels*& kernels) {
    const std::string prefix = "--path=";
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind(prefix, 0) != 0) {
            continue;
        }
        name = argv[i] + prefix.size();
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        const std::pair<const char*, oval_fade::FadePath> paths[] = {
            {"portable", oval_fade::FadePath::Portable},
            {"sse2", oval_fade::FadePath::Sse2},
            {"avx2", oval_fade::FadePath::Avx2}};
        for (const auto& [pathName, path] : paths) {
            if (name == pathName && oval_fade::IsFadePathSupported(path)) {
                kernels = oval_fade::BuiltKernels(path);
            }
        }
        return kernels != nullptr;
    }
    return true;
}

BENCHMARK(Memcpy)->Apply(Sizes);
BENCHMARK(Memset)->Apply(Sizes);
BENCHMARK(Reference)->Apply(Sizes);
BENCHMARK(StreamedRowsInMemoryOrder)->Apply(Sizes);
BENCHMARK(StreamedRowsInMirroredPairs)->Apply(Sizes);
BENCHMARK(StreamedRowsInMirroredBlocks)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    std::string pathName;
    const oval_fade::FadeKernels* kernels = nullptr;
    if (!TakePathArgument(argc, argv, pathName, kernels)) {
        std::fprintf(stderr, "--path=%s: not avx2, sse2 or portable, or not run by this processor\n",
                     pathName.c_str());
        return 2;
    }
    if (kernels != nullptr) {
        RegisterPathApply(pathName, *kernels);
    } else {
        RegisterModuleApply();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
