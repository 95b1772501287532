// A text dump of the process's threads, read from the system: one block per
// thread, blocks separated by an empty line:
//   thread 4242 [sleeping]:
//   debug-http in do_epoll_wait()
//   	cpu user 0.02 s, system 0.01 s
// The header names the thread's ID and state, the next line its name and the
// kernel function it waits in, the last its processor time.
#pragma once

#include <cstddef>
#include <string>

namespace halyx {

std::string threadDump();

// The number of live threads of the process.
size_t liveThreadCount();

// Processor time the whole process has used, in seconds.
double processCpuSeconds();

}  // namespace halyx
