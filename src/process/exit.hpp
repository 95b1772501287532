// The one way the process ends once it runs.
#pragma once

namespace halyx {

// Flushes the process logger and the standard streams, then ends the process
// with _exit, so static destructors never race threads that still run.
[[noreturn]] void exitProcess(int status);

}  // namespace halyx
