#include "startup/process_limits.hpp"

#include <signal.h>
#include <sys/resource.h>

namespace halyx {

void prepareProcessLimits() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace halyx
