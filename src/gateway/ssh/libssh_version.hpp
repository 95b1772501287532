// The version of the SSH library this process runs with.
#pragma once

#include <string>

namespace halyx {

// libssh's own report, "0.10.6/openssl/zlib": the release number, then how it
// was built.
std::string libsshVersionReport();

}  // namespace halyx
