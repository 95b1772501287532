// The banner every session gets, monitors and mistaken sharers included.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/registry/connection.hpp"
#include "gateway/ssh/session_channel.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task.hpp"

namespace halyx {

// The client's reverse name, looked up off the loop within 1 second; nullopt
// when there is none, the lookup is late, or every lookup thread is busy.
std::shared_ptr<Completion<std::optional<std::string>>> lookupClientName(EventLoop& loop,
                                                                         const std::string& host);

// "name [address]" when a name was found (one trailing dot removed), else the address.
std::string clientDescription(const std::string& address, const std::optional<std::string>& name);

// Writes the banner lines (the lookup has been done by the caller).
void writeBanner(SessionChannel& channel, const Connection& record, const std::string& description);

}  // namespace halyx
