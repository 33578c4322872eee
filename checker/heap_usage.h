// Bytes the process has allocated and not yet released, as the allocator
// that modules share with the checker counts them.
#ifndef CHECKER_HEAP_USAGE_H
#define CHECKER_HEAP_USAGE_H

#include <cstdint>

namespace filter_check {

// Bytes in use on the heap; meaningful only as a difference of two calls.
std::uint64_t HeapBytesInUse();

}  // namespace filter_check

#endif
