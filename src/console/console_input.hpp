// Standard input cut into the console's command lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// The fields of a command line: the runs of text between blanks, tabs, CRs
// and the other ASCII white space.
std::vector<std::string> splitConsoleFields(std::string_view line);

// Collects bytes as they are read and hands out every complete line (up to,
// not including, its LF), in order. What follows the last LF waits for more;
// at the end of input it is dropped, not run.
class ConsoleLineBuffer {
public:
    std::vector<std::string> feed(std::string_view bytes);

private:
    std::string pending_;
};

}  // namespace halyx
