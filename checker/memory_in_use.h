// What the process holds from its allocators, counted on every path a module
// may take: the C library's heap (small blocks and mapped chunks alike),
// anonymous mappings it makes itself, and on Windows every heap of the
// process and its privately committed pages.
#ifndef CHECKER_MEMORY_IN_USE_H
#define CHECKER_MEMORY_IN_USE_H

#include <cstdint>

namespace filter_check {

// Bytes held; meaningful only as a difference of two calls on one thread
// while no other thread allocates.
std::uint64_t BytesInUse();

// Calls into the allocator that asked for memory, since the process started.
// Where no call can be seen (Windows), the number of blocks in use instead,
// which still moves when a call keeps what it allocated.
std::uint64_t AllocationCalls();

// Requests the allocator could not meet, since the process started (0 where
// they cannot be seen).
std::uint64_t FailedAllocations();

}  // namespace filter_check

#endif
