#include "gateway/ssh/telnet_side.hpp"

#include "gateway/ssh/ssh_link.hpp"
#include "net/stream_socket.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx {

Status writeToTelnet(SshLink& link, std::string_view bytes) {
    if (!link.telnetConn) {
        return makeError("use of closed network connection", ErrorKind::closedResource);
    }
    return link.telnetConn->write(bytes);
}

void sendWindowSizeReport(SshLink& link, uint32_t width, uint32_t height) {
    ByteWriter toHost = [&link](std::string_view bytes) { return writeToTelnet(link, bytes); };
    std::string id = link.record() ? link.record()->ID : link.sessionId();
    sendNaws(toHost, id, width, height);
}

}  // namespace halyx
