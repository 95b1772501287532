#include "discovery/debug_pages.hpp"

#include <malloc.h>

#include <cstdio>
#include <fstream>

#include "common/text_format.hpp"
#include "discovery/debug_routes.hpp"
#include "process/memory_figures.hpp"

namespace halyx {

std::string dashboardPage() {
    return std::string(
               "<!DOCTYPE html>\n"
               "<html>\n"
               "<head><title>HALYX Proxy Debugging Dashboard</title></head>\n"
               "<body>\n"
               "<h1>Debug Dashboard</h1>\n"
               "<ul>\n"
               "<li><a href=\"") +
           varsPath + "\">vars</a></li>\n<li><a href=\"" + profilingPath +
           "\">pprof</a></li>\n<li><a href=\"" + runtimeStatsPath +
           "\">runtime</a></li>\n"
           "</ul>\n"
           "</body>\n"
           "</html>\n";
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += strFormat("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::vector<std::string> commandLineArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string commandLineText() {
    std::string text;
    for (const std::string& argument : commandLineArguments()) {
        text += argument + "\n";
    }
    return text;
}

std::string exportedVarsJson() {
    std::string json = "{\n\"cmdline\": [";
    std::vector<std::string> arguments = commandLineArguments();
    for (size_t i = 0; i < arguments.size(); ++i) {
        json += (i == 0 ? "" : ", ") + jsonString(arguments[i]);
    }
    MemoryFigures memory = readMemoryFigures();
    json += strFormat(
        "],\n\"memstats\": {\"inUse\": %llu, \"reserved\": %llu, \"heldFree\": %llu, "
        "\"releasable\": %llu, \"mappedBlocks\": %llu, \"resident\": %llu, "
        "\"peakResident\": %llu, \"virtualSize\": %llu}\n}\n",
        static_cast<unsigned long long>(memory.inUse),
        static_cast<unsigned long long>(memory.reserved),
        static_cast<unsigned long long>(memory.heldFree),
        static_cast<unsigned long long>(memory.releasable),
        static_cast<unsigned long long>(memory.mappedBlocks),
        static_cast<unsigned long long>(memory.resident),
        static_cast<unsigned long long>(memory.peakResident),
        static_cast<unsigned long long>(memory.virtualSize));
    return json;
}

std::string profilingIndexPage() {
    return "<!DOCTYPE html>\n"
           "<html>\n"
           "<head><title>/debug/pprof/</title></head>\n"
           "<body>\n"
           "<h1>/debug/pprof/</h1>\n"
           "<ul>\n"
           "<li><a href=\"cmdline\">cmdline</a>: the command line of the process</li>\n"
           "<li><a href=\"malloc\">malloc</a>: the allocator's own statistics (XML)</li>\n"
           "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile of the whole process "
           "(seconds=1 to 300, default 30), for google-pprof with the program file</li>\n"
           "<li><a href=\"threads\">threads</a>: every thread with its state and where it "
           "waits</li>\n"
           "</ul>\n"
           "</body>\n"
           "</html>\n";
}

std::string allocatorStatistics() {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) {
        return "";
    }
    malloc_info(0, stream);
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

}  // namespace halyx
