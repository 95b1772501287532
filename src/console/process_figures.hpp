// Memory and thread figures of this process, for the configuration report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halyx {

struct ProcessFigures {
    uint64_t memoryInUse = 0;     // bytes the allocator has handed out and not got back
    uint64_t memoryReserved = 0;  // bytes of the process resident in memory (VmRSS)
    uint64_t threads = 0;         // the kernel's count of the process's threads
};

// The current figures: the allocator's (mallinfo2) and the kernel's
// (/proc/self/status). A figure that cannot be read is 0.
ProcessFigures currentProcessFigures();

// The value of one field of a /proc/<pid>/status text ("VmRSS:   1234 kB"),
// in bytes when it is given in kB; nothing when the field is absent or bad.
std::optional<uint64_t> statusField(std::string_view statusText, std::string_view name);

}  // namespace halyx
