// One record of comma-separated values, the way --ssh-addr takes its list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halyx {

// Splits a record at commas. A field that begins with a double quote is quoted:
// it runs to the closing quote, holds commas and line breaks, and "" inside it
// stands for one quote. A quote inside an unquoted field, text after a closing
// quote, an unclosed quote and a line break outside quotes are errors. The empty
// text is a record with no fields.
Result<std::vector<std::string>> splitCsvRecord(std::string_view text);

}  // namespace halyx
