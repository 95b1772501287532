// Captures what this process writes to its standard output (fd 1), including
// what the process logger's writer thread writes there.
#pragma once

#include <string>

#include "support/process_runner.hpp"

namespace halyx::test {

class StdoutCapture {
public:
    StdoutCapture();   // fd 1 now goes to a temporary file
    ~StdoutCapture();  // fd 1 restored
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Waits for the logger to write what it holds, then returns everything
    // captured so far.
    std::string text();

private:
    TempDir dir_;
    int savedStdout_ = -1;
};

}  // namespace halyx::test
