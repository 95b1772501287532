#include "logging/session_log_wait.hpp"

namespace halyx {

// Session log files arrive with their own module; until then there is none to wait for.
void waitForSessionLogs() {}

}  // namespace halyx
