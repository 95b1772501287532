#include "process/exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALYX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HALYX_ASAN 1
#endif

#ifdef HALYX_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace halyx {

namespace {

struct ExitFlushes {
    std::mutex mutex;
    std::vector<std::function<void()>> flushes;
};

ExitFlushes& exitFlushes() {
    // Never destroyed: exitProcess may run while static destructors would.
    static auto* instance = new ExitFlushes();
    return *instance;
}

}  // namespace

void addExitFlush(std::function<void()> flush) {
    ExitFlushes& registry = exitFlushes();
    std::lock_guard lock(registry.mutex);
    registry.flushes.push_back(std::move(flush));
}

void exitProcess(int status) {
    std::vector<std::function<void()>> flushes;
    {
        ExitFlushes& registry = exitFlushes();
        std::lock_guard lock(registry.mutex);
        flushes = registry.flushes;
    }
    for (const auto& flush : flushes) {
        flush();
    }
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef HALYX_ASAN
    __lsan_do_leak_check();
#endif
    _exit(status);
}

}  // namespace halyx
