#include "discovery/mdns.hpp"

namespace halyx {

// Announcements are not made yet; --mdns is accepted and has no effect.
void announceMDNS(const std::string& listenHost, int port) {
    (void)listenHost;
    (void)port;
}

}  // namespace halyx
