// Writes to a connection's TELNET socket from the SSH side (window changes).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

class SshLink;

// One write to the link's TELNET connection.
Status writeToTelnet(SshLink& link, std::string_view bytes);

// A window-size report for the link's TELNET connection.
void sendWindowSizeReport(SshLink& link, uint32_t width, uint32_t height);

}  // namespace halyx
