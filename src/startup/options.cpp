#include "startup/options.hpp"

#include "common/text_format.hpp"
#include "common/utf8_decode.hpp"
#include "logging/process_logger.hpp"

namespace halyx {

namespace {

Error invalidArgument(const Option& option, std::string_view value, const Error& cause) {
    return makeError("invalid argument " + quoteText(value) + " for " +
                     quoteText("--" + option.name) + " flag: " + cause.message);
}

Status setOption(Option& option, std::string_view value) {
    Status status = option.value.set(value);
    if (!status) {
        return invalidArgument(option, value, status.error());
    }
    option.changed = true;
    return Status();
}

// The first character of a run of single-dash letters, whole even when it
// takes several bytes.
std::string_view firstCharacter(std::string_view letters) {
    Utf8Step step = decodeUtf8(letters, 0);
    return letters.substr(0, step.valid ? step.length : 1);
}

// "--name", "--name=value" or "--name value"; next is the index of the
// argument after this one and moves past a value taken from there.
Status parseLongOption(OptionSet& set, const std::vector<std::string>& args, size_t& next) {
    const std::string& arg = args[next - 1];
    std::string_view body = std::string_view(arg).substr(2);
    if (body[0] == '-' || body[0] == '=') {
        return makeError("bad flag syntax: " + arg);
    }
    size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    Option* option = findOption(set, name);
    if (option == nullptr) {
        return makeError("unknown flag: --" + std::string(name));
    }
    if (equals != std::string_view::npos) {
        return setOption(*option, body.substr(equals + 1));
    }
    if (option->value.isSwitch) {
        return setOption(*option, "true");
    }
    if (next >= args.size()) {
        return makeError("flag needs an argument: --" + option->name);
    }
    return setOption(*option, args[next++]);
}

// No option has a one-letter form, so the first letter after a single dash is
// always unknown.
Error unknownShorthand(const std::string& arg) {
    std::string_view letters = std::string_view(arg).substr(1);
    return makeError("unknown shorthand flag: " + quoteText(firstCharacter(letters)) + " in -" +
                     std::string(letters));
}

}  // namespace

void addOption(OptionSet& set, std::string name, std::string help, OptionValue value) {
    Option option;
    option.name = std::move(name);
    option.help = std::move(help);
    option.shownDefault = value.text();
    option.value = std::move(value);
    set.options.push_back(std::move(option));
}

Option* findOption(OptionSet& set, std::string_view name) {
    for (Option& option : set.options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

Option& lookupOption(OptionSet& set, std::string_view name) {
    Option* option = findOption(set, name);
    if (option == nullptr) {
        fatalText("internal error: flag " + std::string(name) + " not defined");
    }
    return *option;
}

bool anyOptionSet(const OptionSet& set) {
    for (const Option& option : set.options) {
        if (option.changed) {
            return true;
        }
    }
    return false;
}

bool helpRequested(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "-?" || arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

Status parseArguments(OptionSet& set, const std::vector<std::string>& args) {
    size_t next = 0;
    while (next < args.size()) {
        const std::string& arg = args[next++];
        if (arg == "--") {
            set.positional.insert(set.positional.end(), args.begin() + next, args.end());
            return Status();
        }
        if (arg.size() < 2 || arg[0] != '-') {
            set.positional.push_back(arg);  // "-" alone is an argument too
            continue;
        }
        Status status =
            arg[1] == '-' ? parseLongOption(set, args, next) : Status(unknownShorthand(arg));
        if (!status) {
            return status;
        }
    }
    return Status();
}

}  // namespace halyx
