// The one way the process ends once it runs.
#pragma once

#include <functional>

namespace halyx {

// Adds a flush that exitProcess runs before the end, in the order added: the
// layers above register theirs (the process logger registers its own when it
// starts). Safe from any thread.
void addExitFlush(std::function<void()> flush);

// Runs the flushes, flushes the standard streams, then ends the process with
// _exit, so static destructors never race threads that still run.
[[noreturn]] void exitProcess(int status);

}  // namespace halyx
