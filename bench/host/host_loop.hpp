// One thread of the benchmark TELNET host: an epoll loop over its own listener
// (SO_REUSEPORT shares the port between threads) and the connections it accepted.
#pragma once

#include "common/socket_util.hpp"

namespace halyx::bench {

// Runs until the process ends. Returns only when epoll itself fails.
Status runHostLoop(UniqueFd listener);

}  // namespace halyx::bench
