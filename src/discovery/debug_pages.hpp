// The pages of the debug server, as texts. None shows anything of the
// gateway's sessions: only the process's own runtime figures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// The dashboard at "/": links to the three facilities.
std::string dashboardPage();

// "/debug/vars": the command line and the memory figures as one JSON document.
std::string exportedVarsJson();

// The index of "/debug/pprof/".
std::string profilingIndexPage();

// The allocator's own statistics (glibc's malloc_info XML).
std::string allocatorStatistics();

// The process's command line, one argument a line.
std::string commandLineText();
std::vector<std::string> commandLineArguments();

// A text as a JSON string, quotes included.
std::string jsonString(std::string_view text);

}  // namespace halyx
