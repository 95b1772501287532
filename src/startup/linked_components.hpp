// The libraries this program is linked with, in build order, with the version
// each reports about itself at run time.
#pragma once

#include <vector>

#include "startup/version_report.hpp"

namespace halyx {

std::vector<ModuleFacts> linkedComponents();

}  // namespace halyx
