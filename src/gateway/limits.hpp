// The idle and link-time limits task.
#pragma once

namespace halyx {

// Starts the sweep of the registry (does nothing when both limits are 0).
void startLimitsTask();

}  // namespace halyx
