// A non-blocking stream socket (TCP or UNIX-domain) owned by one event loop.
//
// Writes are queued whole and in order; each queued write leaves as a send()
// of its own, so the write boundaries a peer can see under TCP no-delay are
// the callers'. Reads arrive in chunks of at most the chosen size, and the
// reader can pause them (backpressure).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

class StreamSocket : public std::enable_shared_from_this<StreamSocket> {
public:
    using DataHandler = std::function<void(std::string_view chunk)>;
    // The read side ended: end of file (kind endOfFile) or a read error.
    using EndHandler = std::function<void(const Error& error)>;

    static std::shared_ptr<StreamSocket> adopt(EventLoop& loop, UniqueFd fd);
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Everything below runs on the owning loop's thread only.

    // Queues one write. Fails when the socket is closed or a write failed before.
    Status write(std::string_view bytes);
    size_t queuedBytes() const { return queuedBytes_; }
    // Called whenever the queue has just become empty.
    void setDrainedHandler(std::function<void()> handler) { onDrained_ = std::move(handler); }

    void startReading(size_t chunkSize, DataHandler onData, EndHandler onEnd);
    void setChunkSize(size_t chunkSize) { chunkSize_ = chunkSize; }
    // Called after the chunks of one readiness have been handed over (and
    // before the end of the stream is reported).
    void setBatchEndHandler(std::function<void()> handler) {
        onBatchEnd_ =
            handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
    }
    void pauseReading();
    void resumeReading();
    bool readingPaused() const { return paused_; }

    // Closes the descriptor at once; queued writes are dropped. Idempotent.
    Status close();
    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    EventLoop& loop() { return loop_; }

    // How many chunks one readiness may deliver before the loop moves on, and
    // how many one read system call may fill.
    static constexpr int maxChunksPerTurn = 64;
    static constexpr size_t segmentsPerRead = 16;
    // Reading this much in one readiness marks the socket as a bulk source.
    static constexpr size_t bulkMark = 8 * 1024;

private:
    StreamSocket(EventLoop& loop, UniqueFd fd);
    void onEvents(uint32_t events);
    void readSome();
    void flush();
    void updateWatch();
    void failWrites(const Error& error);
    void cannotWatch(const Error& error);
    void endReading(const Error& error);

    EventLoop& loop_;
    UniqueFd fd_;
    WatchId watchId_ = 0;
    bool watching_ = false;
    uint32_t watchedEvents_ = 0;

    std::deque<std::string> queue_;
    size_t headOffset_ = 0;
    size_t queuedBytes_ = 0;
    bool writeFailed_ = false;
    Error writeError_;
    std::function<void()> onDrained_;

    bool reading_ = false;
    bool paused_ = false;
    bool hangupSeen_ = false;
    size_t chunkSize_ = 1024;
    std::shared_ptr<DataHandler> onData_;
    std::shared_ptr<std::function<void()>> onBatchEnd_;
    std::vector<char> readBuffer_;
    EndHandler onEnd_;
};

}  // namespace halyx
