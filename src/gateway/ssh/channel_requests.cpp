#include "gateway/ssh/channel_requests.hpp"

#include <cstring>

#include "common/text_format.hpp"
#include "gateway/ssh/libssh_handles.hpp"
#include "gateway/ssh/request_name_capture.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "gateway/ssh/telnet_side.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

constexpr char iacWillNaws[] = "\xFF\xFB\x1F";

SessionChannel* channelOf(void* userdata) {
    return static_cast<SessionChannel*>(userdata);
}

int onData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* userdata) {
    if (isStderr != 0) {
        return static_cast<int>(length);  // a client has no business sending stderr; drop it
    }
    return channelOf(userdata)->onData(data, length);
}

// Whether libssh goes on naming requests for the rest of this poll, once the
// channel's state changed in it.
void listenAgain(const SessionChannel& channel) {
    auto link = channel.link();
    listenForChannelRequests(link && link->takesBreaks());
}

void onEof(ssh_session, ssh_channel, void* userdata) {
    channelOf(userdata)->onRemoteEof();
    listenAgain(*channelOf(userdata));
}

void onClose(ssh_session, ssh_channel, void* userdata) {
    channelOf(userdata)->onRemoteClose();
    listenAgain(*channelOf(userdata));
}

// Logs an illegal request, counts it, refuses the session and has the whole
// SSH connection closed once libssh has sent the failure reply.
void refuseSession(SessionChannel& channel, const char* what, Counter& counter) {
    auto link = channel.link();
    ConnectionPtr record = link ? link->record() : nullptr;
    if (!channel.suppressLogs() && record) {
        if (!record->hostName.empty()) {
            logf("%sREJECTED [%s] %s (Illegal request: %s)", prefixText(redDotPrefix()).c_str(),
                 record->ID.c_str(), record->hostName.c_str(), what);
        } else {
            logf("%sREJECTED [%s] (Illegal request: %s)", prefixText(redDotPrefix()).c_str(),
                 record->ID.c_str(), what);
        }
    }
    countOne(counter);
    channel.putSessionStarted(false);
    if (link) {
        link->disconnect(true);
    }
}

int onPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                 void* userdata) {
    SessionChannel& channel = *channelOf(userdata);
    auto link = channel.link();
    if (!link || !link->record()) {
        return -1;
    }
    ConnectionPtr record = link->record();
    record->termType = term != nullptr ? term : "";
    record->initialWindowWidth = static_cast<uint32_t>(width);
    record->initialWindowHeight = static_cast<uint32_t>(height);
    record->windowWidth = record->initialWindowWidth;
    record->windowHeight = record->initialWindowHeight;
    if (link->telnetConn) {
        Status sent = writeToTelnet(*link, std::string_view(iacWillNaws, 3));
        if (!sent) {
            logf("%sError sending IAC WILL NAWS to TELNET target for %s: %s",
                 prefixText(warnPrefix()).c_str(), record->ID.c_str(),
                 sent.error().message.c_str());
        }
    }
    return 0;
}

int onShellRequest(ssh_session, ssh_channel, void* userdata) {
    SessionChannel& channel = *channelOf(userdata);
    channel.putSessionStarted(true);
    listenAgain(channel);  // a break may follow in the packets read next
    return 0;
}

int onExecRequest(ssh_session, ssh_channel, const char*, void* userdata) {
    refuseSession(*channelOf(userdata), "exec", sshExecRejectedTotal);
    return -1;
}

int onSubsystemRequest(ssh_session, ssh_channel, const char* subsystem, void* userdata) {
    if (subsystem != nullptr && std::strcmp(subsystem, "sftp") == 0) {
        refuseSession(*channelOf(userdata), "SFTP", sshIllegalSubsystemTotal);
    }
    return -1;
}

int onWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* userdata) {
    SessionChannel& channel = *channelOf(userdata);
    auto link = channel.link();
    if (link && link->record()) {
        link->record()->windowWidth = static_cast<uint32_t>(width);
        link->record()->windowHeight = static_cast<uint32_t>(height);
    }
    if (link && link->record() && link->telnetConn) {
        sendWindowSizeReport(*link, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    }
    return 0;
}

int onEnvRequest(ssh_session, ssh_channel, const char*, const char*, void*) {
    return -1;
}

}  // namespace

bool answerUnknownRequest(SessionChannel& channel, std::string_view name) {
    return name == "break" && channel.onBreakRequest();
}

void installChannelCallbacks(SessionChannel& channel) {
    ssh_channel_callbacks_struct& callbacks = channel.libssh().callbacks;
    callbacks.userdata = &channel;
    callbacks.channel_data_function = onData;
    callbacks.channel_eof_function = onEof;
    callbacks.channel_close_function = onClose;
    callbacks.channel_pty_request_function = onPtyRequest;
    callbacks.channel_shell_request_function = onShellRequest;
    callbacks.channel_exec_request_function = onExecRequest;
    callbacks.channel_subsystem_request_function = onSubsystemRequest;
    callbacks.channel_pty_window_change_function = onWindowChange;
    callbacks.channel_env_request_function = onEnvRequest;
    ssh_callbacks_init(&callbacks);
    ssh_set_channel_callbacks(channel.libssh().channel, &callbacks);
}

}  // namespace halyx
