#include "process/exit.hpp"

#include <unistd.h>

#include <cstdio>

#include "logging/process_logger.hpp"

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

void exitProcess(int status) {
    flushLogger();
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef HALYX_ASAN
    __lsan_do_leak_check();
#endif
    _exit(status);
}

}  // namespace halyx
