#include "console/console_loop.hpp"

namespace halyx {

void startAdminConsole() {}

}  // namespace halyx
