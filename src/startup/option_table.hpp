// Every command-line option of the proxy, bound to its setting.
#pragma once

#include "process/settings.hpp"
#include "startup/options.hpp"

namespace halyx {

// Adds every option, in the order of the usage text, filling the given settings.
void registerOptions(OptionSet& set, Settings& target);

// The process-wide options, bound to halyx::settings; registered on first use.
OptionSet& commandLineOptions();

}  // namespace halyx
