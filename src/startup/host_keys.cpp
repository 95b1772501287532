#include "startup/host_keys.hpp"

namespace halyx {

Result<HostKey> loadOrCreateHostKey(const std::string& keyPath, const std::string& keyType) {
    (void)keyPath;
    return makeError("unsupported key type " + keyType);
}

}  // namespace halyx
