#include "access/access_lists.hpp"

namespace halyx {

// The list files are not read yet; every client is allowed.
void reloadLists() {}

AccessVerdict checkAccess(std::string_view remoteAddress) {
    (void)remoteAddress;
    return AccessVerdict{};
}

}  // namespace halyx
