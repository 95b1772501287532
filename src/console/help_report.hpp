// The console's help table: the commands an operator is shown.
#pragma once

#include <string>

namespace halyx {

// The whole report: a blank line, the table of keys and descriptions (every
// line returned to the left margin first), a blank line.
std::string helpReportText();

}  // namespace halyx
