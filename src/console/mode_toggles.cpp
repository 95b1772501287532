#include "console/mode_toggles.hpp"

#include <string>

#include "console/shutdown.hpp"
#include "gateway/registry/registry.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

void toggleDenyNewConnections() {
    if (denyNewConnectionsMode.load() == 0) {
        denyNewConnectionsMode.store(1);
        consoleNoticef("%sNo new connections will be accepted.\r\n",
                       prefixText(skullPrefix()).c_str());
    } else {
        denyNewConnectionsMode.store(0);
        consoleNoticef("%sDeny connections canceled.\r\n", prefixText(thumbsUpPrefix()).c_str());
    }
}

void toggleGracefulShutdown() {
    if (gracefulShutdownMode.load() != 0) {
        gracefulShutdownMode.store(0);
        consoleNoticef("%sGraceful shutdown canceled.\r\n", prefixText(bellPrefix()).c_str());
        return;
    }
    gracefulShutdownMode.store(1);
    consoleNoticef("%sNo new connections will be accepted.\r\n", prefixText(skullPrefix()).c_str());
    consoleNoticef("%sGraceful shutdown initiated.\r\n", prefixText(bellPrefix()).c_str());
    bool empty = false;
    {
        std::lock_guard lock(connectionsMutex);
        empty = connections.empty();
    }
    if (empty) {
        fireShutdownSignalOnce();
    }
}

}  // namespace halyx
