// A small GNU-style long-option parser.
//
// Options are long only ("--name value" or "--name=value"); a switch takes no
// value but accepts "=true", "=false" and the other switch spellings. Options
// and positional arguments may be mixed, and "--" ends the options. Options keep
// the order they were added in, which is the order of the usage text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halyx {

// An option's value, seen through its kind's three operations.
struct OptionValue {
    std::function<Status(std::string_view)> set;
    std::function<std::string()> text;  // the current value as text
    std::string typeName;
    bool isSwitch = false;
};

// Wraps any kind with Set, String and Type (and isSwitch for switches). The
// kind is shared by the three functions, so state it keeps between uses
// (a list's first use) survives.
template <class Kind>
OptionValue makeOptionValue(Kind kind) {
    auto shared = std::make_shared<Kind>(std::move(kind));
    OptionValue value;
    value.set = [shared](std::string_view text) { return shared->Set(text); };
    value.text = [shared] { return shared->String(); };
    value.typeName = shared->Type();
    if constexpr (requires { Kind::isSwitch; }) {
        value.isSwitch = Kind::isSwitch;
    }
    return value;
}

struct Option {
    std::string name;  // without the two hyphens
    std::string help;
    OptionValue value;
    std::string shownDefault;  // the initial value as the usage shows it
    bool changed = false;      // set on the command line
};

struct OptionSet {
    std::string programName;  // the first command-line argument
    std::vector<Option> options;
    std::vector<std::string> positional;
};

// Adds an option; its shown default is its value's text at this moment.
void addOption(OptionSet& set, std::string name, std::string help, OptionValue value);

// The option of that name, or nullptr.
Option* findOption(OptionSet& set, std::string_view name);

// The option of that name; a name that was never added is an internal error
// that ends the process.
Option& lookupOption(OptionSet& set, std::string_view name);

// Whether any option was given on the command line.
bool anyOptionSet(const OptionSet& set);

// Whether any argument is exactly "-?", "-h" or "--help".
bool helpRequested(const std::vector<std::string>& args);

// Reads the arguments (without the program name) into the options' settings and
// the positional list. The error's message is the line shown to the user.
Status parseArguments(OptionSet& set, const std::vector<std::string>& args);

}  // namespace halyx
