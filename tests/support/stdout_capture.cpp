#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "logging/process_logger.hpp"

namespace halyx::test {

StdoutCapture::StdoutCapture() {
    flushLogger();
    std::fflush(stdout);
    int file = ::open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    savedStdout_ = ::dup(STDOUT_FILENO);
    if (file < 0 || savedStdout_ < 0 || ::dup2(file, STDOUT_FILENO) < 0) {
        throw std::runtime_error("cannot redirect standard output");
    }
    ::close(file);
}

StdoutCapture::~StdoutCapture() {
    flushLogger();
    std::fflush(stdout);
    ::dup2(savedStdout_, STDOUT_FILENO);
    ::close(savedStdout_);
}

std::string StdoutCapture::text() {
    flushLogger();
    std::fflush(stdout);
    return readFile(dir_.file("stdout"));
}

}  // namespace halyx::test
