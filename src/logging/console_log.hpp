// The daily console log file.
#pragma once

namespace halyx {

// Opens the console log when --console-log is given and starts its rollover check.
void setupConsoleLogging();

}  // namespace halyx
