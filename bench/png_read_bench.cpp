// Reading one PNG file: our reader on one thread and on every core, beside
// libpng's full decode as the host configures it, and beside inflating the
// image data alone (zlib, libdeflate and ISA-L's igzip), which no reader can
// beat: the floor. Beside them, compressing the same filtered rows as one
// stream at the fast levels, zlib's against igzip's, with the size of each.
//
//   png_read_bench FILE.png [--benchmark_... options]
//
// (bench/png_read.sh makes a 4096 x 4096 picture and runs it.)
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libpng_codec.h"
#include "png_codec.h"
#include "png_inflate.h"
#include "png_unfilter.h"
#include "worker_pool.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Load fills this before the benchmarks run and they only read it, so all of them work from the
// same bytes.
struct PngFile {
    Bytes bytes;
    Bytes imageData;  // the IDAT chunks' data joined
    std::size_t inflatedSize = 0;
    Bytes filteredRows;  // the image data inflated
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Each byte is widened before its shift, because a plain uint8_t promotes to signed int, where a
// top byte of 128 or more would not fit after a shift by 24. The bytes 00 00 10 00 give 4096.
std::uint32_t BigEndian32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

PngFile& File() {
    static PngFile file;
    return file;
}

void Load(const char* path) {
    std::ifstream input(path, std::ios::binary);
    PngFile& file = File();
    file.bytes.assign(std::istreambuf_iterator<char>(input), {});
    // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, its data and
    // 4 of checksum, so 12 is the least one can take; the 13-byte header chunk at 8 puts the next
    // at 8 + 12 + 13 = 33.
    for (std::size_t at = 8; at + 12 <= file.bytes.size();) {
        const std::uint32_t length = BigEndian32(&file.bytes[at]);
        if (std::memcmp(&file.bytes[at + 4], "IDAT", 4) == 0) {
            // The IDAT chunks carry one zlib stream cut at arbitrary points, so they are joined in
            // file order before anything inflates them.
            file.imageData.insert(file.imageData.end(), &file.bytes[at + 8], &file.bytes[at + 8] + length);
        }
        at += 12 + length;
    }
    const filter_host::RgbImage image = filter_host::ReadPng(file.bytes.data(), file.bytes.size());
    // uncompress needs its room up front. 8-bit RGB rows inflate to height * (1 + 3 * width)
    // bytes, 50,335,744 at 4096 x 4096; twice that also holds pixels of up to 6 bytes.
    uLongf size = 0;
    // The inflated size, from zlib itself.
    Bytes out(static_cast<std::size_t>(image.height) * (1 + 3 * static_cast<std::size_t>(image.width)) * 2 + 1024);
    size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, file.imageData.data(), static_cast<uLong>(file.imageData.size())) != Z_OK) {
        throw std::runtime_error("the image data does not inflate");
    }
    file.inflatedSize = size;
    file.width = image.width;
    file.height = image.height;
    // Cut to the bytes written, since BM_UnfilterOnly derives the row length from this size and
    // the deflate benchmarks compress all of it.
    out.resize(size);
    file.filteredRows = std::move(out);
}

// Readers and inflaters all count the inflated bytes, so their throughputs share one scale.
void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(File().inflatedSize));
}

// Each read's picture is freed outside the timing, as the inflaters'
// output is never freed: handing the memory back is its user's cost, after
// reading is done.
template <typename Read>
void TimeReads(benchmark::State& state, const Read& read) {
    for (auto _ : state) {
        filter_host::RgbImage image = read();
        benchmark::DoNotOptimize(image.pixels.data());
        state.PauseTiming();
        // Emptied here because the destructor at the end of the loop body would run after
        // ResumeTiming and be timed.
        image = filter_host::RgbImage();
        state.ResumeTiming();
    }
    SetBytes(state);
}

void BM_OurReader(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    // Built once, outside the timed loop. At one thread the reader is given null instead, so that
    // figure is taken without a pool.
    filter_host::WorkerPool pool(threads);
    TimeReads(state, [&pool, threads] {
        return filter_host::ReadPng(File().bytes.data(), File().bytes.size(), {}, threads > 1 ? &pool : nullptr);
    });
}

void BM_Libpng(benchmark::State& state) {
    TimeReads(state, [] { return test_support::ReadPngWithLibpng(File().bytes.data(), File().bytes.size()); });
}

void BM_InflateOnlyZlib(benchmark::State& state) {
    Bytes out(File().inflatedSize);
    for (auto _ : state) {
        // Set again on each pass, because uncompress replaces the capacity with the size it
        // produced.
        uLongf size = static_cast<uLongf>(out.size());
        uncompress(out.data(), &size, File().imageData.data(), static_cast<uLong>(File().imageData.size()));
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void BM_InflateOnlyLibdeflate(benchmark::State& state) {
    Bytes out(File().inflatedSize);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        // With null for the size result, libdeflate requires the output to fill the buffer
        // exactly; it does, as `out` has inflatedSize bytes.
        libdeflate_zlib_decompress(decompressor, File().imageData.data(), File().imageData.size(), out.data(),
                                   out.size(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(decompressor);
    SetBytes(state);
}

void BM_InflateOnlyIgzip(benchmark::State& state) {
    Bytes out(File().inflatedSize);
    inflate_state stream{};
    for (auto _ : state) {
        // Inflating advances the pointers and counts, so every pass sets the stream up anew. The
        // init also clears crc_flag, so the zlib format must be chosen after it.
        isal_inflate_init(&stream);
        stream.crc_flag = ISAL_ZLIB;
        stream.next_in = const_cast<std::uint8_t*>(File().imageData.data());
        stream.avail_in = static_cast<std::uint32_t>(File().imageData.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<std::uint32_t>(out.size());
        isal_inflate_stateless(&stream);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

// The row filters undone alone on one thread, from the inflated rows of an
// 8-bit RGB picture (the host's writer makes no other kind of colour file).
void BM_UnfilterOnly(benchmark::State& state) {
    const Bytes& filtered = File().filteredRows;
    Bytes rows(filtered.size());
    const std::size_t rowCount = static_cast<std::size_t>(File().height);
    // One filter byte leads each row and is taken off: at 4096 x 4096, 50,335,744 / 4096 - 1 =
    // 12,288 bytes, which divided by the width gives the 3 bytes per pixel passed below.
    const std::size_t rowBytes = filtered.size() / rowCount - 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Unfiltering works in place, so without a fresh copy the second pass would run on rows
        // already restored.
        std::memcpy(rows.data(), filtered.data(), rows.size());
        state.ResumeTiming();
        filter_host::UnfilterPngRows(rows.data(), rowCount, rowBytes, rowBytes / static_cast<std::size_t>(File().width));
        benchmark::DoNotOptimize(rows.data());
    }
    SetBytes(state);
}

void BM_DeflateZlib(benchmark::State& state) {
    const Bytes& rows = File().filteredRows;
    // The single deflate call must fit the whole stream, even when the rows do not shrink, hence
    // an eighth more than the input and 1024 bytes.
    Bytes out(rows.size() + rows.size() / 8 + 1024);
    std::size_t size = 0;
    for (auto _ : state) {
        z_stream stream{};
        // 15 selects a 32 KB window with the zlib wrapper, 8 is the default memory level, and
        // Z_FILTERED is the strategy meant for filtered data.
        deflateInit2(&stream, static_cast<int>(state.range(0)), Z_DEFLATED, 15, 8, Z_FILTERED);
        stream.next_in = const_cast<Bytef*>(rows.data());
        stream.avail_in = static_cast<uInt>(rows.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        size = stream.total_out;
        deflateEnd(&stream);
    }
    state.counters["MB"] = static_cast<double>(size) / 1e6;
}

void BM_DeflateIgzip(benchmark::State& state) {
    const Bytes& rows = File().filteredRows;
    Bytes out(rows.size() + rows.size() / 8 + 1024);
    // igzip's work buffer depends on the level, which is the index here and so must stay within 0
    // to 3, the range main registers.
    const std::size_t levelBytes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                      ISAL_DEF_LVL3_DEFAULT};
    Bytes levelBuffer(levelBytes[state.range(0)]);
    std::size_t size = 0;
    for (auto _ : state) {
        isal_zstream stream;
        isal_deflate_init(&stream);
        stream.level = static_cast<std::uint32_t>(state.range(0));
        stream.level_buf = levelBuffer.data();
        stream.level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
        // The same wrapper as in the zlib benchmark, so the two sizes compare. All input is handed
        // over at once, so end_of_stream is set from the start.
        stream.gzip_flag = IGZIP_ZLIB;
        stream.end_of_stream = 1;
        stream.next_in = const_cast<std::uint8_t*>(rows.data());
        stream.avail_in = static_cast<std::uint32_t>(rows.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<std::uint32_t>(out.size());
        isal_deflate(&stream);
        size = stream.total_out;
    }
    state.counters["MB"] = static_cast<double>(size) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s FILE.png [benchmark options]\n", argv[0]);
        return 2;
    }
    Load(argv[1]);
    // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
    const auto cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    // Wall time is reported because work done on the pool's threads would not show in the main
    // thread's CPU time.
    benchmark::RegisterBenchmark("our reader", BM_OurReader)->Arg(1)->Arg(cores)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("libpng", BM_Libpng)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("inflate only: zlib", BM_InflateOnlyZlib)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("inflate only: libdeflate", BM_InflateOnlyLibdeflate)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("inflate only: igzip", BM_InflateOnlyIgzip)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("unfilter only", BM_UnfilterOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("deflate: zlib level", BM_DeflateZlib)->DenseRange(1, 3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("deflate: igzip level", BM_DeflateIgzip)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);
    // Drops the file name from the arguments: `prog a.png --benchmark_filter=x` becomes `prog
    // --benchmark_filter=x`. It must follow Load, which reads argv[1].
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
