#include "startup/startup_sequence.hpp"

#include <unistd.h>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "startup/exit.hpp"

namespace halyx {

int runProxy(int argc, char** argv) {
    (void)argc;
    (void)argv;
    haveUTF8console = haveUTF8support();
    consoleNotice(strFormat("Starting proxy %s[PID %d] - Type '?' for help",
                            std::string(relayPrefix()).c_str(), static_cast<int>(getpid())));
    for (;;) {
        pause();
    }
}

}  // namespace halyx
