// The command line through the option parser, every option's value kind and
// the checks the startup runs after the parse.
//
// Input: the arguments, cut at NUL bytes. Checks:
//   - a failed parse says one of the parser's own messages, about an argument
//     that is there, and an unknown flag is one no option has;
//   - a parse that succeeds keeps exactly the positional arguments a plain
//     reading of the grammar finds, in their order;
//   - every option's value printed and given again on a fresh command line
//     parses and prints the same (a list through its comma-separated records);
//   - each check's failure and each clamp's warning is one line of its own
//     kind;
//   - each argument read as a comma-separated record comes back from the
//     record written again with every field quoted, and one read as a number
//     comes back from its decimal text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "startup/csv_record.hpp"
#include "startup/number_text.hpp"
#include "startup/option_checks.hpp"
#include "startup/option_table.hpp"
#include "startup/options.hpp"

namespace {

using halyx::fuzz::check;

struct CommandLine {
    halyx::Settings settings;
    halyx::OptionSet options;
    CommandLine() { halyx::registerOptions(options, settings); }
};

bool isArgument(const std::vector<std::string>& args, std::string_view text) {
    for (const std::string& arg : args) {
        if (arg == text) {
            return true;
        }
    }
    return false;
}

void checkParseError(CommandLine& line, const std::vector<std::string>& args,
                     const std::string& message) {
    for (std::string_view head : {"bad flag syntax: ", "unknown shorthand flag: "}) {
        if (message.starts_with(head)) {
            check(head[0] != 'b' || isArgument(args, message.substr(head.size())),
                  "bad flag syntax names its argument");
            return;
        }
    }
    if (message.starts_with("unknown flag: --")) {
        std::string name = message.substr(16);
        check(halyx::findOption(line.options, name) == nullptr, "an unknown flag is unknown");
        return;
    }
    if (message.starts_with("flag needs an argument: --")) {
        check(!args.empty() && message.substr(24) == args.back(),
              "only the last argument can lack its value");
        return;
    }
    check(message.starts_with("invalid argument \""), "the parser says one of its own messages");
    size_t forAt = message.find("\" for \"--");
    check(forAt != std::string::npos && message.find("\" flag: ") != std::string::npos,
          "an invalid argument names its flag and cause");
}

// The positional arguments by a plain reading: "--" ends the options, "-" and
// texts without a leading dash are positional, "--name" of a value option takes
// the next argument unless it has "=value".
std::vector<std::string> expectedPositional(CommandLine& line,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1,
                              args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string_view body = std::string_view(arg).substr(2);
        if (body.find('=') == std::string_view::npos) {
            halyx::Option* option = halyx::findOption(line.options, body);
            if (option != nullptr && !option->value.isSwitch) {
                ++i;
            }
        }
    }
    return positional;
}

// The value's text as an argument that gives it again: a list's printed form
// "[a,b]" becomes the record of its fields, each quoted.
std::string quotedRecord(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += '"';
        for (char c : fields[i]) {
            out += c;
            if (c == '"') {
                out += '"';
            }
        }
        out += '"';
    }
    return out;
}

// Every value changed on the command line (or, with all, every value) given
// again on a fresh command line, in one parse.
void checkReprint(const CommandLine& parsed, bool all) {
    std::vector<std::string> args;
    std::vector<const halyx::Option*> given;
    for (const halyx::Option& option : parsed.options.options) {
        if ((!option.changed && !all) || option.name == "alt-host") {
            continue;  // alt-host shows no value
        }
        std::string argument = option.value.text();
        if (option.name == "ssh-addr") {
            if (parsed.settings.sshAddr.empty()) {
                continue;  // an empty record is no field, and the list keeps its default
            }
            argument = quotedRecord(parsed.settings.sshAddr);
        }
        args.push_back("--" + option.name + "=" + argument);
        given.push_back(&option);
    }
    CommandLine fresh;
    halyx::Status status = halyx::parseArguments(fresh.options, args);
    check(status.ok(), "printed values parse");
    for (const halyx::Option* option : given) {
        check(halyx::findOption(fresh.options, option->name)->value.text() == option->value.text(),
              "a printed value prints the same");
    }
}

bool isOneLine(std::string_view text) {
    return !text.empty() && text.find_first_of("\r\n") == std::string_view::npos;
}

void checkStartupChecks(CommandLine& line) {
    halyx::Settings& s = line.settings;
    for (halyx::Status status :
         {halyx::checkConsoleLog(s), halyx::checkDbLogLevel(s), halyx::checkSshDelay(s),
          halyx::checkCompressAlgo(s), halyx::checkCompressLevel(s), halyx::checkTelnetHostUser(s),
          halyx::checkIdleBelowTimeMax(s), halyx::checkDefaultTarget(s)}) {
        if (!status) {
            check(status.error().message.starts_with(std::string(halyx::errorPrefix()) + "ERROR: "),
                  "a failed check is an ERROR line");
        }
    }
    std::vector<std::string> warnings = halyx::clampLinkLimits(s);
    if (auto dbWarning = halyx::clampDbTime(s)) {
        warnings.push_back(*dbWarning);
    }
    for (const std::string& warning : warnings) {
        check(isOneLine(warning) &&
                  warning.starts_with(std::string(halyx::warnPrefix()) + "Illegal --"),
              "a clamp warns in one line");
    }
    check(s.idleMax <= halyx::maxSafeSeconds && s.timeMax <= halyx::maxSafeSeconds,
          "clamped limits are safe");
}

void checkRecordAndNumbers(const std::string& arg) {
    halyx::Result<std::vector<std::string>> fields = halyx::splitCsvRecord(arg);
    if (fields) {
        halyx::Result<std::vector<std::string>> again =
            halyx::splitCsvRecord(quotedRecord(*fields));
        check(again && *again == *fields, "a record written again reads the same");
    }
    halyx::Result<uint64_t> number = halyx::parseUnsignedWithPrefix(arg);
    if (number) {
        halyx::Result<uint64_t> again = halyx::parseUnsignedWithPrefix(std::to_string(*number));
        check(again && *again == *number, "a number reads back from its decimal text");
    } else {
        check(number.error().message == "not a valid number" ||
                  number.error().message == "value out of range",
              "a number's error is one of two");
    }
    halyx::Result<double> real = halyx::parseDecimalFloat(arg);
    if (real) {
        check(*real - *real == 0, "a decimal number is finite");
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", *real);
        halyx::Result<double> again = halyx::parseDecimalFloat(text);
        check(again && *again == *real, "a decimal number reads back from its full text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    halyx::setLogDestination(halyx::LogDestination{});
    checkReprint(CommandLine(), true);  // every default
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args =
        halyx::fuzz::splitAtNul({reinterpret_cast<const char*>(data), size});
    if (size == 0) {
        args.clear();
    }
    CommandLine line;
    halyx::Status status = halyx::parseArguments(line.options, args);
    if (!status) {
        checkParseError(line, args, status.error().message);
    } else {
        check(line.options.positional == expectedPositional(line, args),
              "the positional arguments are the ones the grammar leaves");
        checkReprint(line, false);
        checkStartupChecks(line);
    }
    for (const std::string& arg : args) {
        checkRecordAndNumbers(arg);
    }
    return 0;
}
