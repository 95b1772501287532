// Command lines of the benchmark tools: "--name value" pairs and bare "--flag" switches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace halyx::bench {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;  // "--name value"; a switch maps to "1"
};

// Options listed in `switches` take no value.
Result<Args> parseArgs(int argc, char** argv, const std::vector<std::string>& switches);

std::string argText(const Args& args, const std::string& name, const std::string& fallback);
Result<int64_t> argInt(const Args& args, const std::string& name, int64_t fallback);
bool argSwitch(const Args& args, const std::string& name);

}  // namespace halyx::bench
