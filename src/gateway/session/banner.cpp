#include "gateway/session/banner.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "runtime/bounded_work.hpp"

namespace halyx {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> reverseLookup(const std::string& host) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return std::nullopt;
    }
    char name[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return std::nullopt;
    }
    return std::string(name);
}

// A failure is logged as "Error writing <what> to channel: <cause>".
void writeLine(SessionChannel& channel, std::string_view text, const char* what) {
    Status written = channel.write(text);
    if (!written) {
        logf("%sError writing %s to channel: %s", std::string(warnPrefix()).c_str(), what,
             written.error().message.c_str());
    }
}

}  // namespace

std::shared_ptr<Completion<std::optional<std::string>>> lookupClientName(EventLoop& loop,
                                                                         const std::string& host) {
    auto found = Completion<std::optional<std::string>>::make(loop);
    if (host.empty()) {
        found->complete(std::nullopt);
        return found;
    }
    runBounded<std::optional<std::string>>(
        loop, reverseLookupPool(), [host] { return reverseLookup(host); }, 1s, true,
        [found](std::optional<std::optional<std::string>> result) {
            found->complete(result.has_value() ? *result : std::nullopt);
        });
    return found;
}

std::string clientDescription(const std::string& address, const std::optional<std::string>& name) {
    if (!name || name->empty()) {
        return address;
    }
    std::string shown = *name;
    if (!shown.empty() && shown.back() == '.') {
        shown.pop_back();
    }
    return shown + " [" + address + "]";
}

void writeBanner(SessionChannel& channel, const Connection& record,
                 const std::string& description) {
    writeLine(
        channel,
        strFormat("Session with %s active at %s.\r\n", description.c_str(), nowStamp().c_str()),
        "session active message");
    if (record.monitoring) {
        writeLine(channel, "This is a READ-ONLY shared monitoring session.\r\n",
                  "monitoring session message");
        writeLine(channel, "Send Control-] to disconnect.\r\n", "disconnect message");
    } else if (record.invalidShare) {
        writeLine(channel,
                  strFormat("The username '%s' was NOT active for session sharing!\r\n",
                            record.userName.c_str()),
                  "invalid share message");
    }
    writeLine(channel, "\r\n", "newline");
}

}  // namespace halyx
