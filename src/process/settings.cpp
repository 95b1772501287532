#include "process/settings.hpp"

namespace halyx {

Settings settings;
int currentDbLogLevel = 3;

}  // namespace halyx
