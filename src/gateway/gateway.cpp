#include "gateway/gateway.hpp"

namespace halyx {

void startListeners(const std::vector<HostKey>& hostKeys) { (void)hostKeys; }

}  // namespace halyx
