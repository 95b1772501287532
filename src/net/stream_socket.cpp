#include "net/stream_socket.hpp"

#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace halyx {

namespace {

Error closedConnectionError() {
    return makeError("use of closed network connection", ErrorKind::closedResource);
}

}  // namespace

std::shared_ptr<StreamSocket> StreamSocket::adopt(EventLoop& loop, UniqueFd fd) {
    return std::shared_ptr<StreamSocket>(new StreamSocket(loop, std::move(fd)));
}

StreamSocket::StreamSocket(EventLoop& loop, UniqueFd fd) : loop_(loop), fd_(std::move(fd)) {}

StreamSocket::~StreamSocket() {
    (void)close();
}

Status StreamSocket::write(std::string_view bytes) {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (!fd_.valid()) {
        return closedConnectionError();
    }
    if (writeFailed_) {
        return writeError_;
    }
    if (bytes.empty()) {
        return {};
    }
    if (queue_.empty()) {
        // Fast path: this write leaves at once as its own send.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(bytes.size())) {
            return {};
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Error error = errnoError("write", errno);
            failWrites(error);
            return error;
        }
        size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        queue_.emplace_back(bytes);
        headOffset_ = sent;
        queuedBytes_ = bytes.size() - sent;
        updateWatch();
        return {};
    }
    queue_.emplace_back(bytes);
    queuedBytes_ += bytes.size();
    return {};
}

void StreamSocket::flush() {
    while (!queue_.empty() && fd_.valid()) {
        const std::string& head = queue_.front();
        size_t left = head.size() - headOffset_;
        ssize_t n = ::send(fd_.get(), head.data() + headOffset_, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            failWrites(errnoError("write", errno));
            return;
        }
        queuedBytes_ -= static_cast<size_t>(n);
        if (static_cast<size_t>(n) < left) {
            headOffset_ += static_cast<size_t>(n);
            break;  // the rest of this write goes out on the next readiness
        }
        queue_.pop_front();
        headOffset_ = 0;
    }
    updateWatch();
    if (queue_.empty() && onDrained_) {
        auto keepAlive = shared_from_this();
        onDrained_();
    }
}

void StreamSocket::failWrites(const Error& error) {
    writeFailed_ = true;
    writeError_ = error;
    queue_.clear();
    headOffset_ = 0;
    queuedBytes_ = 0;
    updateWatch();
}

void StreamSocket::startReading(size_t chunkSize, DataHandler onData, EndHandler onEnd) {
    HALYX_ASSERT_ON_LOOP(loop_);
    chunkSize_ = chunkSize;
    onData_ = std::make_shared<DataHandler>(std::move(onData));
    onEnd_ = std::move(onEnd);
    reading_ = true;
    paused_ = false;
    updateWatch();
}

void StreamSocket::pauseReading() {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (!paused_) {
        paused_ = true;
        updateWatch();
    }
}

void StreamSocket::resumeReading() {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (paused_) {
        paused_ = false;
        updateWatch();
    }
}

void StreamSocket::updateWatch() {
    if (!fd_.valid()) {
        return;
    }
    uint32_t wanted = 0;
    if (reading_ && !paused_) {
        wanted |= EPOLLIN;
    }
    if (!queue_.empty()) {
        wanted |= EPOLLOUT;
    }
    // A hang-up is reported whatever we ask for: while we want nothing, stay
    // out of the epoll so a closed peer cannot make the loop spin.
    if (hangupSeen_ && wanted == 0) {
        if (watching_) {
            loop_.unwatch(watchId_);
            watching_ = false;
        }
        return;
    }
    if (!watching_) {
        if (wanted == 0) {
            return;
        }
        std::weak_ptr<StreamSocket> weak = weak_from_this();
        Result<WatchId> watch = loop_.watch(fd_.get(), wanted, [weak](uint32_t events) {
            if (auto self = weak.lock()) {
                self->onEvents(events);
            }
        });
        if (!watch) {
            cannotWatch(watch.error());
            return;
        }
        watchId_ = *watch;
        watching_ = true;
        watchedEvents_ = wanted;
        return;
    }
    if (wanted != watchedEvents_) {
        loop_.modifyWatch(watchId_, wanted);
        watchedEvents_ = wanted;
    }
}

void StreamSocket::cannotWatch(const Error& error) {
    // The loop cannot wait on this socket: it can be neither written nor read
    // any more. Writes fail from now on; the reader hears of it on a later
    // turn, as it would of a read error.
    bool wasReading = reading_;
    reading_ = false;
    failWrites(error);  // asks nothing more of the loop now
    if (wasReading) {
        std::weak_ptr<StreamSocket> weak = weak_from_this();
        loop_.post([weak, error] {
            if (auto self = weak.lock()) {
                self->endReading(error);
            }
        });
    }
}

void StreamSocket::onEvents(uint32_t events) {
    auto keepAlive = shared_from_this();
    if (events & (EPOLLHUP | EPOLLERR)) {
        hangupSeen_ = true;
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && !queue_.empty()) {
        flush();
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && reading_ && !paused_) {
        readSome();
    }
    updateWatch();
}

void StreamSocket::readSome() {
    // One readv fills several chunk-sized segments, and each segment is handed
    // over as a chunk of its own: the same chunks as one read per chunk, with
    // fewer system calls. Everything read is delivered, even when the handler
    // pauses reading meanwhile (that stops the next read).
    int chunksLeft = maxChunksPerTurn;
    bool delivered = false;
    size_t readThisTurn = 0;
    std::optional<Error> ended;
    while (chunksLeft > 0 && reading_ && !paused_ && fd_.valid()) {
        size_t size = chunkSize_;
        size_t segments = std::min<size_t>(static_cast<size_t>(chunksLeft), segmentsPerRead);
        if (readBuffer_.size() < size * segments) {
            readBuffer_.resize(size * segments);
        }
        iovec vectors[segmentsPerRead];
        for (size_t k = 0; k < segments; ++k) {
            vectors[k].iov_base = readBuffer_.data() + k * size;
            vectors[k].iov_len = size;
        }
        ssize_t n = ::readv(fd_.get(), vectors, static_cast<int>(segments));
        if (n > 0) {
            delivered = true;
            size_t total = static_cast<size_t>(n);
            readThisTurn += total;
            for (size_t offset = 0; offset < total && fd_.valid(); offset += size) {
                // The handler may close this socket or hand it to another
                // reader: keep the current one alive for the call.
                std::shared_ptr<DataHandler> handler = onData_;
                if (!handler) {
                    break;
                }
                (*handler)(
                    std::string_view(readBuffer_.data() + offset, std::min(size, total - offset)));
                --chunksLeft;
            }
            if (total < size * segments) {
                break;  // the socket had no more for now
            }
            continue;
        }
        if (n == 0) {
            ended = makeError("EOF", ErrorKind::endOfFile);
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ended = errnoError("read", errno);
        }
        break;
    }
    // A socket that keeps filling whole reads is a bulk source: its loop
    // serves it after the interactive ones.
    if (watching_) {
        loop_.setWatchBulk(watchId_, readThisTurn >= bulkMark);
    }
    if (delivered && onBatchEnd_) {
        auto keepAlive = onBatchEnd_;
        (*keepAlive)();
    }
    if (ended) {
        endReading(*ended);
    }
}

void StreamSocket::endReading(const Error& error) {
    reading_ = false;
    updateWatch();
    if (onEnd_) {
        EndHandler handler = std::move(onEnd_);
        onEnd_ = nullptr;
        onData_ = nullptr;
        handler(error);
    }
}

Status StreamSocket::close() {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (!fd_.valid()) {
        return closedConnectionError();
    }
    if (watching_) {
        loop_.unwatch(watchId_);
        watching_ = false;
    }
    queue_.clear();
    queuedBytes_ = 0;
    reading_ = false;
    onData_ = nullptr;
    onEnd_ = nullptr;
    onBatchEnd_ = nullptr;
    int fd = fd_.release();
    if (::close(fd) != 0) {
        return errnoError("close", errno);
    }
    return {};
}

}  // namespace halyx
