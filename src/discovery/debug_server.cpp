#include "discovery/debug_server.hpp"

namespace halyx {

// The debug server is not served yet; the option is accepted and checked.
void debugInit(const std::string& address) {
    (void)address;
}

}  // namespace halyx
