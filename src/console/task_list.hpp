// The console's task list: one block of four rows for each of the gateway's
// own threads.
#pragma once

#include <string>
#include <vector>

#include "process/thread_registry.hpp"

namespace halyx {

// One listed thread, its texts as printed.
struct TaskInfo {
    std::string ID;
    std::string State;       // in square brackets, e.g. "[waiting]"
    std::string Entrypoint;  // what the thread is executing
    std::string Caller;      // the source position of that point
};

// A registered thread as the list shows it: its kernel thread ID, its state in
// square brackets, its name and what it does (with a loop's connection count),
// and the source position where it said so.
TaskInfo taskInfoFor(const ThreadSnapshot& thread);

// The word the list uses for a task.
inline constexpr char taskWord[] = "Thread";

// A blank line, then per thread its Name, State, Entrypoint and Caller rows
// followed by a border, then a blank line. The borders end in a bare LF, the
// rows in CR LF. Nothing at all without a thread.
std::string taskListText(const std::vector<TaskInfo>& tasks);

}  // namespace halyx
