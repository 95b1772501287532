#include "startup/version.hpp"

#include "logging/process_logger.hpp"
#include "startup/build_info.hpp"
#include "startup/settings.hpp"

namespace halyx {

std::string versionLine() { return std::string("HALYX Proxy ") + buildInfo.version; }

void printVersion(bool shortForm, bool forceShow) {
    if (settings.showVersion || forceShow) {
        writeStdout(versionLine() + "\r\n");
        if (!shortForm) {
            writeStdout("\r\n");
            printVersionTable();
            writeStdout("\r\n");
        }
        return;
    }
    logText(versionLine() + "\r\n");
}

void printVersionTable() {}

}  // namespace halyx
