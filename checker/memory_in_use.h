// What the process holds from its allocators, counted on every path a module
// may take: the C library's heap (small blocks and mapped chunks alike),
// anonymous mappings it makes itself, and on Windows every heap of the
// process and its privately committed pages.
#ifndef CHECKER_MEMORY_IN_USE_H
#define CHECKER_MEMORY_IN_USE_H

#include <cstddef>
#include <cstdint>

namespace filter_check {

// Bytes held; meaningful only as a difference of two calls on one thread
// while no other thread allocates.
std::uint64_t BytesInUse();

// Calls into the allocator that asked for memory made on the calling
// thread, since it started. On Windows, the calls of modules handed to
// CountAllocationsOfModuleAt made on the thread that handed them over (a
// heap's block count would also move with the module's other threads).
std::uint64_t AllocationCalls();

// On Windows, routes the allocation functions that the module holding
// `code` imports (the C runtime's, the heap's, VirtualAlloc and the like)
// through counting ones. Elsewhere every allocation is counted already.
void CountAllocationsOfModuleAt(const void* code);

// Requests the allocator could not meet, since the process started (on
// Windows, those of modules handed to CountAllocationsOfModuleAt; under a
// sanitizer, which ends the process instead, only mappings).
std::uint64_t FailedAllocations();

// Threads of the process; a thread left running holds its stack, which the
// counts above do not see.
std::size_t ThreadsRunning();

}  // namespace filter_check

#endif
