#include "logging/console_log.hpp"

namespace halyx {

// The console log file is not written yet; --console-log only sets quiet mode.
void setupConsoleLogging() {}

}  // namespace halyx
