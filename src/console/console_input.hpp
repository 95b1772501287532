// Standard input cut into the console's command lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx {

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
