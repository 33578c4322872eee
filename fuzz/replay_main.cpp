// Runs a fuzz target once on every file of the folders (or files) named on the
// command line, without libFuzzer, so that its corpus and regression cases run
// as an ordinary test under any build. A folder that does not exist is passed
// over: a target has regression cases only once a fault has been found.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz_target.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsAt(const fs::path& path) {
    std::vector<fs::path> files;
    if (fs::is_directory(path)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(path)) {
        files.push_back(path);
    }
    return files;
}

// The input in a heap block of exactly its size, as libFuzzer hands it over,
// so that a read past its end is caught under AddressSanitizer here as well.
void RunInput(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<char> contents((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[contents.size()]);
    std::copy(contents.begin(), contents.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), contents.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& file : InputsAt(argv[i])) {
            std::printf("%s\n", file.string().c_str());
            std::fflush(stdout);
            RunInput(file);
            ++runs;
        }
    }
    if (runs == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::printf("ran %zu inputs\n", runs);
    return 0;
}
