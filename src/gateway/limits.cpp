#include "gateway/limits.hpp"

namespace halyx {

// The limits are not enforced yet: --idle-max and --time-max are checked only.
void startLimitsTask() {}

}  // namespace halyx
