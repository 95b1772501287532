#include "gateway/ssh/request_name_capture.hpp"

#include <cstring>

#include <sys/eventfd.h>

#include "gateway/ssh/libssh_handles.hpp"

namespace halyx {

namespace {

// The functions of libssh 0.10 whose lines matter: the one that announces a
// channel request, and the one that starts the dispatch of every packet.
constexpr char requestFunction[] = "ssh_message_handle_channel_request";
constexpr char dispatchFunction[] = "ssh_packet_process";

struct Capture {
    bool installed = false;
    bool held = false;
    CapturedChannelRequest request;
};

thread_local Capture capture;

void onLibsshLog(int, const char* function, const char* line, void*) {
    if (function == nullptr || line == nullptr) {
        return;
    }
    if (std::strcmp(function, dispatchFunction) == 0) {
        capture.held = false;  // a new packet: what was kept belonged to the one before
        return;
    }
    if (std::strcmp(function, requestFunction) != 0) {
        return;
    }
    std::optional<CapturedChannelRequest> request = parseChannelRequestLine(line);
    capture.held = request.has_value();
    if (request) {
        capture.request = std::move(*request);
    }
}

}  // namespace

void captureChannelRequestNames() {
    if (capture.installed) {
        return;
    }
    capture.installed = true;
    ssh_set_log_callback(onLibsshLog);
    ssh_set_log_userdata(nullptr);
    ssh_set_log_level(SSH_LOG_NOLOG);
}

void listenForChannelRequests(bool on) {
    capture.held = false;  // a switch comes between packets, never inside one
    ssh_set_log_level(on ? SSH_LOG_PACKET : SSH_LOG_NOLOG);
}

int captureSwitchFd() {
    // One for the process, shared by every thread: an eventfd whose count is
    // never read stays ready to read. It lives as long as the process.
    static const int alwaysReady = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    return alwaysReady;
}

std::optional<CapturedChannelRequest> takeCapturedChannelRequest() {
    if (!capture.held) {
        return std::nullopt;
    }
    capture.held = false;
    return std::move(capture.request);
}

}  // namespace halyx
