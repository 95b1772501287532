#include "process/memory_figures.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

namespace halyx {

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
uint64_t statusKilobytes(const std::string& text, const std::string& name) {
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) {
        return 0;
    }
    return std::stoull(text.substr(at + name.size() + 2)) * 1024;
}

}  // namespace

MemoryFigures readMemoryFigures() {
    MemoryFigures figures;
    struct mallinfo2 info = mallinfo2();
    figures.inUse = info.uordblks + info.hblkhd;
    figures.reserved = info.arena + info.hblkhd;
    figures.heldFree = info.fordblks;
    figures.releasable = info.keepcost;
    figures.mappedBlocks = info.hblks;
    std::ifstream status("/proc/self/status");
    std::string text = "\n" + std::string(std::istreambuf_iterator<char>(status), {});
    figures.resident = statusKilobytes(text, "VmRSS");
    figures.peakResident = statusKilobytes(text, "VmHWM");
    figures.virtualSize = statusKilobytes(text, "VmSize");
    return figures;
}

}  // namespace halyx
