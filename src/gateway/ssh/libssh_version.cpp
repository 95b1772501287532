#include "gateway/ssh/libssh_version.hpp"

#include <libssh/libssh.h>

namespace halyx {

std::string libsshVersionReport() {
    return ssh_version(0);
}

}  // namespace halyx
