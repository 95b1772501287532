#include "logging/session_log_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

// The one writer thread and the queues that have writes for it, in the order
// they became ready. Each turn takes everything one queue holds, so every
// session gets its share and a queue's writes stay in order.
struct SessionLogWriterThread {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<SessionLogQueue>> ready;
    bool gateOpen = true;
    std::once_flag started;

    // Never destroyed: the thread runs until the process ends.
    static SessionLogWriterThread& instance() {
        static SessionLogWriterThread* writer = new SessionLogWriterThread();
        return *writer;
    }

    // Under mutex: puts a queue with work in line, unless it is already in
    // line or being written (the writer looks at it again afterwards).
    bool scheduleLocked(const std::shared_ptr<SessionLogQueue>& queue) {
        if (queue->scheduled_ || queue->writing_) {
            return false;
        }
        queue->scheduled_ = true;
        ready.push_back(queue);
        return true;
    }

    void ensureStarted() {
        std::call_once(started, [this] { std::thread([this] { run(); }).detach(); });
    }

    static void writeAll(SessionLogQueue& queue, std::vector<SessionLogQueue::Write>& batch) {
        for (SessionLogQueue::Write& write : batch) {
            Status written = queue.file_.write(write.bytes);
            if (!written) {
                logf("%s%s: %s", std::string(warnPrefix()).c_str(), write.failure->c_str(),
                     written.error().message.c_str());
            }
        }
    }

    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return gateOpen && !ready.empty(); });
            std::shared_ptr<SessionLogQueue> queue = std::move(ready.front());
            ready.pop_front();
            queue->scheduled_ = false;
            queue->writing_ = true;
            std::vector<SessionLogQueue::Write> batch;
            batch.swap(queue->writes_);
            lock.unlock();

            writeAll(*queue, batch);
            size_t written = 0;
            for (const SessionLogQueue::Write& write : batch) {
                written += write.bytes.size();
            }

            lock.lock();
            queue->writing_ = false;
            queue->queued_ -= written;
            std::function<void()> drained;
            if (queue->overBound_ && queue->queued_ <= sessionLogQueueBound / 2) {
                queue->overBound_ = false;
                drained = queue->onDrained_;
            }
            std::function<void(Status)> closed;
            if (!queue->writes_.empty()) {
                scheduleLocked(queue);
            } else if (queue->finishing_) {
                closed = std::move(queue->onClosed_);
                queue->onDrained_ = nullptr;
            }
            lock.unlock();
            batch.clear();
            if (drained) {
                drained();
            }
            if (closed) {
                closed(queue->file_.close());
            }
        }
    }
};

SessionLogQueue::SessionLogQueue(LogFile file) : file_(std::move(file)) {}

Status SessionLogQueue::append(std::string bytes, const LogFailureText& failure) {
    SessionLogWriterThread& writer = SessionLogWriterThread::instance();
    bool woke = false;
    {
        std::lock_guard lock(writer.mutex);
        if (finishing_) {
            return fileAlreadyClosedError();
        }
        if (bytes.empty()) {
            return {};
        }
        queued_ += bytes.size();
        if (queued_ > sessionLogQueueBound) {
            overBound_ = true;
        }
        writes_.push_back(Write{std::move(bytes), failure});
        woke = writer.scheduleLocked(shared_from_this());
    }
    if (woke) {
        writer.ensureStarted();
        writer.wake.notify_one();
    }
    return {};
}

bool SessionLogQueue::overBound() const {
    std::lock_guard lock(SessionLogWriterThread::instance().mutex);
    return queued_ > sessionLogQueueBound;
}

size_t SessionLogQueue::queuedBytes() const {
    std::lock_guard lock(SessionLogWriterThread::instance().mutex);
    return queued_;
}

void SessionLogQueue::setDrainedHandler(std::function<void()> handler) {
    std::lock_guard lock(SessionLogWriterThread::instance().mutex);
    onDrained_ = std::move(handler);
}

void SessionLogQueue::finish(std::function<void(Status closed)> onClosed) {
    SessionLogWriterThread& writer = SessionLogWriterThread::instance();
    bool woke = false;
    {
        std::lock_guard lock(writer.mutex);
        if (finishing_) {
            return;
        }
        finishing_ = true;
        onClosed_ = std::move(onClosed);
        woke = writer.scheduleLocked(shared_from_this());
    }
    if (woke) {
        writer.ensureStarted();
        writer.wake.notify_one();
    }
}

void setSessionLogWriterGate(bool open) {
    SessionLogWriterThread& writer = SessionLogWriterThread::instance();
    {
        std::lock_guard lock(writer.mutex);
        writer.gateOpen = open;
    }
    writer.wake.notify_all();
}

}  // namespace halyx
