// The life of one SSH session channel: from the session request to its end.
#pragma once

#include "gateway/ssh/ssh_link.hpp"

namespace halyx {

// Starts the session task for a newly accepted session channel.
void handleSession(SessionStart start);

}  // namespace halyx
