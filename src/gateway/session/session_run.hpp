// What one admitted session shares between its task and its two pumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/byte_writer.hpp"
#include "gateway/registry/connection.hpp"
#include "gateway/session/host_telnet.hpp"
#include "gateway/ssh/session_channel.hpp"
#include "net/stream_socket.hpp"
#include "process/clock.hpp"
#include "runtime/task.hpp"

namespace halyx {

class SessionLogSink;
class SshLink;

struct SessionRun {
    ConnectionPtr record;
    SessionChannelPtr channel;
    std::shared_ptr<SshLink> link;
    EventLoop* loop = nullptr;
    TimePoint start;
    // The session's byte counters.
    std::atomic<uint64_t> sshIn{0};
    std::atomic<uint64_t> sshOut{0};
    std::atomic<uint64_t> telnetIn{0};
    std::atomic<uint64_t> telnetOut{0};
    // Where session log bytes go: the log file, or nowhere.
    ByteWriter logwriter;
    // The log file's sink, absent with --no-log: its queue's bound pauses the
    // session's reads.
    std::shared_ptr<SessionLogSink> sessionLog;
    std::shared_ptr<StreamSocket> telnet;
    // The host's TELNET, from the dial on.
    std::optional<HostTelnet> hostTelnet;
};

using SessionRunPtr = std::shared_ptr<SessionRun>;

// Starts both pumps; the completion fires once both have ended.
std::shared_ptr<Completion<bool>> startPumps(const SessionRunPtr& run);

}  // namespace halyx
