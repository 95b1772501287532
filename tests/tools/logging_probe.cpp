// Exercises the process logger and the UTF-8 detection in a process of its
// own, for tests that need a fresh process: the detection at start and the
// flush on the way out.
//   logging_probe utf8   prints the detection's outcome and a prefixed record
//   logging_probe fatal  logs from several threads, then ends through fatalf
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/exit.hpp"

namespace {

void reportUtf8() {
    halyx::haveUTF8console = halyx::haveUTF8support();
    halyx::writeStdout(std::string("utf8=") + (halyx::haveUTF8console ? "on" : "off") +
                       " prefix=[" + std::string(halyx::warnPrefix()) + "]\n");
    halyx::logf("%sERROR: Invalid --compress-algo: %s", std::string(halyx::errorPrefix()).c_str(),
                "bogus");
    halyx::exitProcess(0);
}

void logThenFail() {
    constexpr int threads = 4;
    constexpr int recordsPerThread = 500;
    const std::string padding(1000, '.');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &padding] {
            for (int n = 0; n < recordsPerThread; ++n) {
                halyx::logf("thread %d record %d %s", t, n, padding.c_str());
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    halyx::fatalf("%sfatal end", std::string(halyx::errorPrefix()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "utf8") {
        reportUtf8();
    }
    if (mode == "fatal") {
        logThenFail();
    }
    return 2;
}
