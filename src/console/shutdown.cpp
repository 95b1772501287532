#include "console/shutdown.hpp"

namespace halyx {

std::atomic<uint32_t> gracefulShutdownMode{0};
std::atomic<uint32_t> denyNewConnectionsMode{0};

void startShutdownWatchdog() {}

}  // namespace halyx
