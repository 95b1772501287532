#include "process/thread_dump.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/text_format.hpp"

namespace halyx {

namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

const char* stateWord(char state) {
    switch (state) {
        case 'R':
            return "running";
        case 'S':
            return "sleeping";
        case 'D':
            return "disk sleep";
        case 'T':
            return "stopped";
        case 't':
            return "tracing stop";
        case 'Z':
            return "zombie";
        case 'X':
            return "dead";
        case 'I':
            return "idle";
        default:
            return "unknown";
    }
}

// The fields of a stat line after the name in parentheses (which may hold
// blanks): the state is the first, user and system time the 12th and 13th.
std::vector<std::string> fieldsAfterName(const std::string& stat) {
    std::vector<std::string> fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    while (rest >> field) {
        fields.push_back(field);
    }
    return fields;
}

double ticksToSeconds(const std::string& ticks) {
    static const double perSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    return std::strtod(ticks.c_str(), nullptr) / perSecond;
}

std::vector<long> threadIds() {
    std::vector<long> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return ids;
    }
    while (dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') {
            ids.push_back(id);
        }
    }
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string threadBlock(long id) {
    std::string dir = "/proc/self/task/" + std::to_string(id) + "/";
    std::vector<std::string> fields = fieldsAfterName(readSmallFile(dir + "stat"));
    if (fields.size() < 13) {
        return "";  // the thread ended meanwhile
    }
    std::string name = trimmed(readSmallFile(dir + "comm"));
    std::string waitsIn = trimmed(readSmallFile(dir + "wchan"));
    std::string where = waitsIn.empty() || waitsIn == "0" ? name + " on a processor"
                                                          : name + " in " + waitsIn + "()";
    return strFormat("thread %ld [%s]:\n%s\n\tcpu user %.2f s, system %.2f s\n", id,
                     stateWord(fields[0][0]), where.c_str(), ticksToSeconds(fields[11]),
                     ticksToSeconds(fields[12]));
}

}  // namespace

std::string threadDump() {
    std::string dump;
    for (long id : threadIds()) {
        std::string block = threadBlock(id);
        if (block.empty()) {
            continue;
        }
        if (!dump.empty()) {
            dump += "\n";
        }
        dump += block;
    }
    return dump;
}

size_t liveThreadCount() {
    return threadIds().size();
}

double processCpuSeconds() {
    std::vector<std::string> fields = fieldsAfterName(readSmallFile("/proc/self/stat"));
    if (fields.size() < 13) {
        return 0;
    }
    return ticksToSeconds(fields[11]) + ticksToSeconds(fields[12]);
}

}  // namespace halyx
