#include "logging/session_log_wait.hpp"

#include "logging/logging_wg.hpp"

namespace halyx {

void waitForSessionLogs() {
    waitGroupWait(loggingWg);
}

}  // namespace halyx
