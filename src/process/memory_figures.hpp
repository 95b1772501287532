// The process's memory figures: what the allocator has handed out and holds,
// and what the system counts for the process.
#pragma once

#include <cstdint>

namespace halyx {

struct MemoryFigures {
    uint64_t inUse = 0;         // bytes the allocator has handed out and not had back
    uint64_t reserved = 0;      // bytes the allocator holds from the system
    uint64_t heldFree = 0;      // bytes the allocator holds that are free
    uint64_t releasable = 0;    // free bytes at the top of the main heap
    uint64_t mappedBlocks = 0;  // allocations served by their own mapping
    uint64_t resident = 0;      // resident set
    uint64_t peakResident = 0;  // largest resident set so far
    uint64_t virtualSize = 0;   // address space
};

MemoryFigures readMemoryFigures();

}  // namespace halyx
