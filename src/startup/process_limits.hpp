// Process-wide limits and signal dispositions set before anything else runs.
#pragma once

namespace halyx {

// Raises the open-file soft limit to the hard limit (thousands of sessions need
// three descriptors each) and ignores SIGPIPE, so a write to a closed socket is
// an error on its own path and never the end of the process.
void prepareProcessLimits();

}  // namespace halyx
