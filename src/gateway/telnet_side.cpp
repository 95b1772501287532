#include "gateway/telnet_side.hpp"

#include "gateway/ssh_link.hpp"
#include "gateway/stream_socket.hpp"

namespace halyx {

Status writeToTelnet(SshLink& link, std::string_view bytes) {
    if (!link.telnetConn) {
        return makeError("use of closed network connection", ErrorKind::closedResource);
    }
    return link.telnetConn->write(bytes);
}

void sendWindowSizeReport(SshLink& link, uint32_t width, uint32_t height) {
    (void)link;
    (void)width;
    (void)height;
}

}  // namespace halyx
