// The entry point of every fuzz target: libFuzzer calls it with each input,
// and replay_main.cpp calls it with each file of a corpus.
#ifndef FUZZ_FUZZ_TARGET_H
#define FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#endif
