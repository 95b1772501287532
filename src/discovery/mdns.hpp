// mDNS announcements of the SSH listeners.
#pragma once

#include <string>

namespace halyx {

// Announces one listener (host part empty for all interfaces) and its routes.
void announceMDNS(const std::string& listenHost, int port);

}  // namespace halyx
