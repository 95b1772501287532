#include "process/thread_registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace halyx {

struct ThreadRecord {
    pid_t threadID = 0;
    std::string name;
    std::atomic<ThreadState> state{ThreadState::running};
    std::atomic<int64_t> connections{-1};  // -1: not a loop
    std::mutex activityMutex;              // guards the three below
    std::string doing;
    std::string file;
    uint32_t line = 0;
};

namespace {

std::mutex registryMutex;

std::vector<std::shared_ptr<ThreadRecord>>& records() {
    // Never destroyed: detached threads may unregister while the process ends.
    static auto* all = new std::vector<std::shared_ptr<ThreadRecord>>();
    return *all;
}

thread_local ThreadRecord* currentRecord = nullptr;

// The source path from its "src/" (or "tests/") on, not the build machine's.
std::string projectPath(std::string_view file) {
    for (std::string_view top : {"/src/", "/tests/"}) {
        size_t at = file.rfind(top);
        if (at != std::string_view::npos) {
            return std::string(file.substr(at + 1));
        }
    }
    return std::string(file);
}

void setActivity(ThreadRecord& record, std::string_view doing, const char* file, uint32_t line) {
    std::lock_guard lock(record.activityMutex);
    record.doing.assign(doing);
    record.file = projectPath(file);
    record.line = line;
}

}  // namespace

RegisteredThread::RegisteredThread(std::string name, std::string_view doing, const char* file,
                                   uint32_t line)
    : record_(std::make_shared<ThreadRecord>()) {
    record_->threadID = ::gettid();
    record_->name = std::move(name);
    setActivity(*record_, doing, file, line);
    currentRecord = record_.get();
    std::lock_guard lock(registryMutex);
    records().push_back(record_);
}

RegisteredThread::~RegisteredThread() {
    if (currentRecord == record_.get()) {
        currentRecord = nullptr;
    }
    std::lock_guard lock(registryMutex);
    auto& all = records();
    all.erase(std::remove(all.begin(), all.end(), record_), all.end());
}

void markThreadActivity(ThreadState state, std::string_view doing, const char* file,
                        uint32_t line) {
    if (currentRecord == nullptr) {
        return;
    }
    setActivity(*currentRecord, doing, file, line);
    currentRecord->state.store(state, std::memory_order_relaxed);
}

void markThreadState(ThreadState state) {
    if (currentRecord != nullptr) {
        currentRecord->state.store(state, std::memory_order_relaxed);
    }
}

void markThreadConnections(uint64_t connections) {
    if (currentRecord != nullptr) {
        currentRecord->connections.store(static_cast<int64_t>(connections),
                                         std::memory_order_relaxed);
    }
}

std::vector<ThreadSnapshot> threadSnapshots() {
    std::vector<std::shared_ptr<ThreadRecord>> all;
    {
        std::lock_guard lock(registryMutex);
        all = records();
    }
    std::vector<ThreadSnapshot> snapshots;
    snapshots.reserve(all.size());
    for (const std::shared_ptr<ThreadRecord>& record : all) {
        ThreadSnapshot snapshot;
        snapshot.threadID = record->threadID;
        snapshot.name = record->name;
        snapshot.state = record->state.load(std::memory_order_relaxed);
        int64_t connections = record->connections.load(std::memory_order_relaxed);
        if (connections >= 0) {
            snapshot.connections = static_cast<uint64_t>(connections);
        }
        {
            std::lock_guard lock(record->activityMutex);
            snapshot.doing = record->doing;
            snapshot.file = record->file;
            snapshot.line = record->line;
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

std::string_view threadStateName(ThreadState state) {
    return state == ThreadState::waiting ? "waiting" : "running";
}

}  // namespace halyx
