/*
 * Splits a command line into positional words and a map from option name to text, then answers
 * typed lookups on that map. Numbers stay text while parsing, so a malformed one is reported when
 * argInt asks for it. An option given twice keeps its last value.
 */
#include "common/args.hpp"

#include <algorithm>
#include <charconv>

namespace halyx::bench {

Result<Args> parseArgs(int argc, char** argv, const std::vector<std::string>& switches) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.rfind("--", 0) != 0) {
            args.positional.push_back(word);
            continue;
        }
        std::string name = word.substr(2);
        if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
            args.named[name] = "1";
            continue;
        }
        if (i + 1 >= argc) {
            return makeError("option --" + name + " needs a value");
        }
        // Takes the next word whatever it looks like: "--port --key" stores "--key" as the value
        // of port. The increment keeps the loop from reading that word again.
        args.named[name] = argv[++i];
    }
    return args;
}

std::string argText(const Args& args, const std::string& name, const std::string& fallback) {
    auto found = args.named.find(name);
    return found == args.named.end() ? fallback : found->second;
}

Result<int64_t> argInt(const Args& args, const std::string& name, int64_t fallback) {
    auto found = args.named.find(name);
    if (found == args.named.end()) {
        return fallback;
    }
    const std::string& text = found->second;
    int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text: "12x" yields 12 but stops before the x. Empty text and
    // values beyond int64_t fail through err.
    if (err != std::errc() || end != text.data() + text.size()) {
        return makeError("option --" + name + ": not a number: " + text);
    }
    return value;
}

bool argSwitch(const Args& args, const std::string& name) {
    return args.named.count(name) > 0;
}

}  // namespace halyx::bench
