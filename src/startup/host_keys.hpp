// The SSH host keys: read from their PEM files, or generated and written.
#pragma once

#include <string>

#include "common/result.hpp"
#include "host_keys/host_key.hpp"

namespace halyx {

// Reads the key at keyPath, or generates a key of keyType ("ed25519", "rsa",
// "ecdsa") and writes it there. Whatever key a file holds is used.
Result<HostKey> loadOrCreateHostKey(const std::string& keyPath, const std::string& keyType);

// The path of a host key file: the file name alone when certDir is empty,
// otherwise joined to certDir.
std::string hostKeyPath(const std::string& certDir, const std::string& fileName);

}  // namespace halyx
