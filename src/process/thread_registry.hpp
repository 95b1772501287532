// The registry of the gateway's own threads, for the operator's task list:
// each thread registers its name when it starts and says what it is doing;
// event loops also report how many connections they serve.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

enum class ThreadState { running, waiting };

// What a snapshot of the registry shows of one thread.
struct ThreadSnapshot {
    pid_t threadID = 0;  // the kernel's thread ID
    std::string name;
    ThreadState state = ThreadState::running;
    std::string doing;
    std::string file;  // where it said so
    uint32_t line = 0;
    std::optional<uint64_t> connections;  // event loops only
};

struct ThreadRecord;

// Registers the calling thread for as long as it lives; the thread's entry
// goes when the object does. One per thread.
class RegisteredThread {
public:
    explicit RegisteredThread(std::string name, std::string_view doing,
                              const char* file = __builtin_FILE(),
                              uint32_t line = __builtin_LINE());
    ~RegisteredThread();
    RegisteredThread(const RegisteredThread&) = delete;
    RegisteredThread& operator=(const RegisteredThread&) = delete;

private:
    std::shared_ptr<ThreadRecord> record_;
};

// The calling thread now does this (nothing for a thread not registered). The
// source position defaults to the caller's.
void markThreadActivity(ThreadState state, std::string_view doing,
                        const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE());

// Cheap updates for loops that change them every turn: two atomic stores.
void markThreadState(ThreadState state);
void markThreadConnections(uint64_t connections);

// Every registered thread, in the order of registration.
std::vector<ThreadSnapshot> threadSnapshots();

// The name of a state as the task list shows it.
std::string_view threadStateName(ThreadState state);

}  // namespace halyx
