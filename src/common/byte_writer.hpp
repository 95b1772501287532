// A destination for bytes: one call is one write, whole.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

using ByteWriter = std::function<Status(std::string_view bytes)>;

}  // namespace halyx
