// A demo TELNET host to point the gateway at.
//
//   telnet_host [--listen HOST:PORT] [--unix PATH] [--script FILE] [--once]
//
// By default it listens on 127.0.0.1:6180, asks for the terminal type and the
// window size, offers to echo and to suppress go-ahead, greets each visitor
// with what their terminal reported, and runs a tiny line-mode shell (help,
// time, size, quit). With --script it plays a byte script on every connection
// instead; with --once it ends after the first connection has closed.
//
// Script file, one step a line ('#' starts a comment line):
//   send TEXT      TEXT with the escapes \r \n \t \0 \\ \xHH
//   hex FF FD 18   bytes in hexadecimal
//   pause MS       wait MS milliseconds
//   expect TEXT    wait (up to 10 s) until TEXT has arrived, escapes as for send
//   close          close the connection
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_port.hpp"
#include "common/result.hpp"
#include "support/scripted_telnet_host.hpp"
#include "telnet/telnet_codes.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
namespace tn = halyx::telnet;

constexpr const char* usageText =
    "usage: telnet_host [--listen HOST:PORT] [--unix PATH] [--script FILE] [--once]\n";
constexpr auto expectTimeout = 10s;
constexpr auto greetingDeadline = 1s;  // greet even when the client reports nothing

struct ToolOptions {
    std::string listen = "127.0.0.1:6180";
    std::string unixPath;
    std::string scriptFile;
    bool once = false;
};

// ---- script files ----------------------------------------------------------

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

Result<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) {
            return makeError("a lone backslash at the end");
        }
        switch (text[i]) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '0':
                out += '\0';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    return makeError("\\x needs two hexadecimal digits");
                }
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                return makeError(std::string("unknown escape \\") + text[i]);
        }
    }
    return out;
}

Result<std::string> parseHexBytes(std::string_view text) {
    std::istringstream words{std::string(text)};
    std::string word, out;
    while (words >> word) {
        if (word.size() != 2 || hexValue(word[0]) < 0 || hexValue(word[1]) < 0) {
            return makeError("not a hexadecimal byte: " + word);
        }
        out += static_cast<char>(hexValue(word[0]) * 16 + hexValue(word[1]));
    }
    return out;
}

Result<ScriptStep> parseScriptLine(std::string_view line) {
    size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    if (word == "send" || word == "expect") {
        Result<std::string> bytes = unescape(rest);
        if (!bytes) {
            return bytes.error();
        }
        return word == "send" ? sendStep(*bytes) : expectStep(*bytes, expectTimeout);
    }
    if (word == "hex") {
        Result<std::string> bytes = parseHexBytes(rest);
        if (!bytes) {
            return bytes.error();
        }
        return sendStep(*bytes);
    }
    if (word == "pause") {
        char* end = nullptr;
        std::string digits(rest);
        long ms = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || ms < 0) {
            return makeError("pause needs a number of milliseconds");
        }
        return pauseStep(std::chrono::milliseconds(ms));
    }
    if (word == "close" && rest.empty()) {
        return closeStep();
    }
    return makeError("unknown step: " + std::string(word));
}

Result<Script> readScriptFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return makeError("cannot read " + path);
    }
    Script script;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Result<ScriptStep> step = parseScriptLine(line);
        if (!step) {
            return wrapError(path + ":" + std::to_string(number), step.error());
        }
        script.push_back(*step);
    }
    return script;
}

// ---- the demo shell --------------------------------------------------------

std::string command(uint8_t cmd, uint8_t option) {
    return {static_cast<char>(tn::IAC), static_cast<char>(cmd), static_cast<char>(option)};
}

std::string localTime() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// One visitor: the TELNET reading of what they send, what they reported, and
// the line being typed.
struct DemoSession {
    enum class Input { data, iac, option, sub, subIac };
    Input input = Input::data;
    uint8_t pendingCommand = 0;
    std::string sub;  // subnegotiation bytes, option first

    std::string termType;
    uint16_t width = 0, height = 0;
    bool greeted = false;

    std::string line;
    bool afterCR = false;

    std::string windowText() const {
        return width == 0 ? "unknown" : std::to_string(width) + "x" + std::to_string(height);
    }

    void greet(HostActions& out) {
        greeted = true;
        out.send += "\r\nWelcome to the HALYX demo TELNET host.\r\nTerminal type: " +
                    (termType.empty() ? std::string("unknown") : termType) +
                    ", window: " + windowText() + ".\r\nType help for the commands.\r\n\r\n> ";
    }

    void maybeGreet(HostActions& out) {
        if (!greeted && !termType.empty() && width != 0) {
            greet(out);
        }
    }

    void runLine(HostActions& out) {
        std::string typed = line;
        line.clear();
        out.send += "\r\n";
        if (typed == "help") {
            out.send += "Commands: help, time, size, quit.\r\n";
        } else if (typed == "time") {
            out.send += "It is " + localTime() + " here.\r\n";
        } else if (typed == "size") {
            out.send += "Your window is " + windowText() + ".\r\n";
        } else if (typed == "quit" || typed == "exit") {
            out.send += "Goodbye.\r\n";
            out.close = true;
            return;
        } else if (!typed.empty()) {
            out.send += "Unknown command: " + typed + ". Type help for the commands.\r\n";
        }
        out.send += "> ";
    }

    void typedByte(char ch, HostActions& out) {
        bool wasAfterCR = afterCR;
        afterCR = ch == '\r';
        if (ch == '\r' || (ch == '\n' && !wasAfterCR)) {
            runLine(out);
        } else if (ch == '\n' || ch == '\0') {
            // the second half of CR LF or CR NUL
        } else if (ch == 0x7F || ch == 0x08) {
            if (!line.empty()) {
                line.pop_back();
                out.send += "\b \b";
            }
        } else if (ch == 0x03) {
            line.clear();
            out.send += "^C\r\n> ";
        } else if (ch == 0x04 && line.empty()) {
            out.send += "\r\nGoodbye.\r\n";
            out.close = true;
        } else if (static_cast<uint8_t>(ch) >= 0x20) {
            line += ch;
            out.send += ch;
        }
    }

    void negotiated(uint8_t cmd, uint8_t option, HostActions& out) {
        if (cmd == tn::WILL && option == tn::optTerminalType) {
            out.send += std::string{static_cast<char>(tn::IAC),
                                    static_cast<char>(tn::SB),
                                    static_cast<char>(tn::optTerminalType),
                                    static_cast<char>(tn::ttypeSEND),
                                    static_cast<char>(tn::IAC),
                                    static_cast<char>(tn::SE)};
        } else if (cmd == tn::WILL && option != tn::optNAWS) {
            out.send += command(tn::DONT, option);
        } else if (cmd == tn::DO && option != tn::optEcho && option != tn::optSuppressGoAhead) {
            out.send += command(tn::WONT, option);
        } else if (cmd == tn::WONT && option == tn::optTerminalType) {
            termType = "none";
            maybeGreet(out);
        }
    }

    void subnegotiated(HostActions& out) {
        auto at = [&](size_t k) { return static_cast<uint8_t>(sub[k]); };
        if (sub.size() >= 2 && at(0) == tn::optTerminalType && at(1) == tn::ttypeIS) {
            termType = sub.substr(2);
        } else if (sub.size() == 5 && at(0) == tn::optNAWS) {
            width = static_cast<uint16_t>(at(1) << 8 | at(2));
            height = static_cast<uint16_t>(at(3) << 8 | at(4));
        }
        maybeGreet(out);
    }

    void command2(uint8_t cmd, HostActions& out) {
        if (cmd == tn::AYT) {
            out.send += "\r\n[The demo host is here.]\r\n> " + line;
        } else if (cmd == tn::IP || cmd == tn::BRK) {
            line.clear();
            out.send += "^C\r\n> ";
        }
    }

    void received(std::string_view bytes, HostActions& out) {
        for (char ch : bytes) {
            auto b = static_cast<uint8_t>(ch);
            switch (input) {
                case Input::data:
                    if (b == tn::IAC) {
                        input = Input::iac;
                    } else {
                        typedByte(ch, out);
                    }
                    break;
                case Input::iac:
                    input = Input::data;
                    if (b == tn::IAC) {
                        typedByte(ch, out);
                    } else if (b == tn::SB) {
                        sub.clear();
                        input = Input::sub;
                    } else if (b >= tn::WILL) {
                        pendingCommand = b;
                        input = Input::option;
                    } else {
                        command2(b, out);
                    }
                    break;
                case Input::option:
                    input = Input::data;
                    negotiated(pendingCommand, b, out);
                    break;
                case Input::sub:
                    if (b == tn::IAC) {
                        input = Input::subIac;
                    } else {
                        sub += ch;
                    }
                    break;
                case Input::subIac:
                    if (b == tn::SE) {
                        input = Input::data;
                        subnegotiated(out);
                    } else {
                        sub += ch;  // IAC IAC inside a subnegotiation is a 255
                        input = Input::sub;
                    }
                    break;
            }
        }
    }
};

ConnectionHandler demoHandler() {
    auto session = std::make_shared<DemoSession>();
    ConnectionHandler handler;
    handler.onOpen = [](HostActions& out) {
        out.send = command(tn::DO, tn::optTerminalType) + command(tn::DO, tn::optNAWS) +
                   command(tn::WILL, tn::optEcho) + command(tn::WILL, tn::optSuppressGoAhead);
        out.wakeAt = std::chrono::steady_clock::now() + greetingDeadline;
    };
    handler.onData = [session](std::string_view bytes, HostActions& out) {
        session->received(bytes, out);
    };
    handler.onWake = [session](SteadyTime, HostActions& out) {
        if (!session->greeted) {
            session->greet(out);
        }
    };
    return handler;
}

// ---- the program -----------------------------------------------------------

// Returns false (after printing why) when the program should end with status 2.
bool parseArguments(int argc, char** argv, ToolOptions& options, bool& helpOnly) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n" << usageText;
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            helpOnly = true;
        } else if (arg == "--once") {
            options.once = true;
        } else if (arg == "--listen") {
            if (!value(options.listen)) {
                return false;
            }
        } else if (arg == "--unix") {
            if (!value(options.unixPath)) {
                return false;
            }
        } else if (arg == "--script") {
            if (!value(options.scriptFile)) {
                return false;
            }
        } else {
            std::cerr << "unknown argument: " << arg << "\n" << usageText;
            return false;
        }
    }
    return true;
}

Result<ScriptedHostOptions> hostOptions(const ToolOptions& tool) {
    ScriptedHostOptions options;
    Result<HostPort> listen = splitHostPort(tool.listen);
    if (!listen) {
        return listen.error();
    }
    options.tcpHost = listen->host.empty() ? "127.0.0.1" : listen->host;
    char* end = nullptr;
    long port = std::strtol(listen->port.c_str(), &end, 10);
    if (listen->port.empty() || *end != '\0' || port < 0 || port > 65535) {
        return makeError("invalid port: " + listen->port);
    }
    options.tcpPort = static_cast<uint16_t>(port);
    options.unixPath = tool.unixPath;
    if (!tool.scriptFile.empty()) {
        Result<Script> script = readScriptFile(tool.scriptFile);
        if (!script) {
            return script.error();
        }
        options.scripts.push_back(std::move(script.value()));
    } else {
        options.handlerFor = [](size_t) { return demoHandler(); };
    }
    return options;
}

int run(int argc, char** argv) {
    ToolOptions tool;
    bool helpOnly = false;
    if (!parseArguments(argc, argv, tool, helpOnly)) {
        return 2;
    }
    if (helpOnly) {
        std::cout << usageText;
        return 0;
    }
    Result<ScriptedHostOptions> options = hostOptions(tool);
    if (!options) {
        std::cerr << "telnet_host: " << options.error().message << "\n";
        return 2;
    }

    // Ctrl-C and SIGTERM end the program in order, removing the socket file.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(*options);
    if (!host) {
        std::cerr << "telnet_host: " << host.error().message << "\n";
        return 1;
    }
    std::cout << "telnet_host listening on " << (*host)->address();
    if (!tool.unixPath.empty()) {
        std::cout << " and " << tool.unixPath;
    }
    std::cout << std::endl;

    if (tool.once) {
        // Until the first connection has closed, or a stop signal.
        const timespec noWait{};
        while (!(*host)->waitForClosed(0, 100ms)) {
            if (sigtimedwait(&stopSignals, nullptr, &noWait) > 0) {
                return 0;
            }
        }
        return 0;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}

}  // namespace
}  // namespace halyx::test

int main(int argc, char** argv) {
    return halyx::test::run(argc, argv);
}
