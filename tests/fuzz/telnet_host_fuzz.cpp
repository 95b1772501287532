// A host's whole stream as a session meets it: the negotiation window, the
// decision whether the host speaks TELNET, and the answers to its commands
// for the rest of the session (HostTelnet), on a clock the input moves.
//
// Input: one flag byte (bit 0 --debug-telnet, bit 1 the SSH client reported
// a window size, bit 2 a terminal type), then operations of three bytes and
// their data: (kind, value, length) and length bytes. kind % 4: 0 a chunk
// read in the window (until the window ends), 1 the window ends, 2 a chunk
// read value * 10 ms later, 3 the clock moves value * 20 ms and the host's
// timer fires when due. At the end the clock passes every deadline. Checks:
//   - a window with a complete option command makes a TELNET host, one with
//     other bytes only a raw host, and the decision never changes;
//   - a silent window and a first read (in time) that opens with a complete
//     option command make a TELNET host;
//   - a raw host's bytes reach the user unchanged and in order, and so do
//     the user's bytes the host; a TELNET host's user data is never longer
//     than what it sent;
//   - after the window a refusal goes once per option and direction (none
//     when the window refused already), an accepted option's answers
//     alternate (DO, DONT, DO, ...; WILL, WONT, ...), a NAWS report follows
//     only WILL NAWS, and no more terminal-type answers go than SENDs came.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "gateway/session/host_telnet.hpp"
#include "logging/process_logger.hpp"
#include "process/settings.hpp"
#include "telnet/telnet_codes.hpp"

namespace {

using halyx::Status;
using halyx::fuzz::check;
namespace telnet = halyx::telnet;

constexpr uint8_t IAC = 0xFF;

struct Answers {
    // Per option: the option commands sent, in order.
    std::map<uint8_t, std::vector<uint8_t>> commands;
    size_t nawsReports = 0;
    size_t terminalTypes = 0;
    bool lastWasWillNaws = false;
};

void noteAnswer(Answers& answers, std::string_view bytes) {
    check(bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == IAC, "an answer is a command");
    uint8_t cmd = static_cast<uint8_t>(bytes[1]);
    uint8_t opt = static_cast<uint8_t>(bytes[2]);
    if (cmd == telnet::SB && opt == telnet::optNAWS) {
        check(answers.lastWasWillNaws, "a NAWS report follows WILL NAWS");
        ++answers.nawsReports;
    } else if (cmd == telnet::SB) {
        check(opt == telnet::optTerminalType, "the only other subnegotiation is TTYPE");
        ++answers.terminalTypes;
    } else {
        check(bytes.size() == 3 && cmd >= telnet::WILL && cmd <= telnet::DONT,
              "an option answer is three bytes");
        answers.commands[opt].push_back(cmd);
    }
    answers.lastWasWillNaws = cmd == telnet::WILL && opt == telnet::optNAWS;
}

bool isOptionCommand(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == IAC &&
           static_cast<uint8_t>(bytes[1]) >= telnet::WILL &&
           static_cast<uint8_t>(bytes[1]) <= telnet::DONT;
}

size_t countOf(const std::vector<uint8_t>& commands, uint8_t cmd) {
    size_t n = 0;
    for (uint8_t c : commands) {
        n += c == cmd ? 1 : 0;
    }
    return n;
}

// Answers of an accepted option in one direction alternate, starting with yes.
void checkAlternates(const std::vector<uint8_t>& commands, uint8_t yes, uint8_t no,
                     bool startsWithYes) {
    bool expectYes = startsWithYes;
    for (uint8_t c : commands) {
        if (c != yes && c != no) {
            continue;
        }
        check(c == (expectYes ? yes : no), "an accepted option's answers alternate");
        expectYes = !expectYes;
    }
}

void checkLateAnswers(const Answers& window, const Answers& late, size_t sendsAfterWindow,
                      bool nawsActiveAtWindowEnd, bool noTerminalType) {
    for (const auto& [opt, commands] : late.commands) {
        auto before = window.commands.find(opt);
        const std::vector<uint8_t> none;
        const std::vector<uint8_t>& earlier =
            before == window.commands.end() ? none : before->second;
        if (!halyx::isAcceptedOption(opt)) {
            for (uint8_t refusal : {telnet::DONT, telnet::WONT}) {
                size_t sent = countOf(commands, refusal);
                check(sent <= (countOf(earlier, refusal) == 0 ? 1u : 0u),
                      "a refusal goes once per option and direction");
            }
            check(countOf(commands, telnet::DO) == 0 && countOf(commands, telnet::WILL) == 0,
                  "a refused option is never agreed");
            continue;
        }
        if (opt == telnet::optNAWS) {
            checkAlternates(commands, telnet::WILL, telnet::WONT, !nawsActiveAtWindowEnd);
            continue;
        }
        // The flags carry over from the window: continue its sequence.
        std::vector<uint8_t> all = earlier;
        all.insert(all.end(), commands.begin(), commands.end());
        checkAlternates(all, telnet::DO, telnet::DONT, true);
        if (!(opt == telnet::optTerminalType && noTerminalType)) {
            // (without a terminal type, each SEND is answered WONT TERMINAL TYPE)
            checkAlternates(all, telnet::WILL, telnet::WONT, true);
        }
    }
    check(late.terminalTypes <= sendsAfterWindow, "no more TTYPE answers than SENDs");
}

size_t countSends(std::string_view stream) {
    size_t n = 0;
    for (size_t at = 0; (at = stream.find("\xff\xfa\x18\x01", at)) != std::string_view::npos;
         ++at) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    halyx::setLogDestination(halyx::LogDestination{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool debug = (data[0] & 1) != 0;
    halyx::settings.debugNegotiation = debug;
    const uint32_t width = (data[0] & 2) != 0 ? 80 : 0, height = (data[0] & 2) != 0 ? 24 : 0;
    const std::string termType = (data[0] & 4) != 0 ? "xterm\xff" : "";

    halyx::TimePoint now{};
    halyx::HostTelnet host(now);
    Answers window, late;
    bool inWindow = true;
    std::string userData, toHost, lateStream, windowBytes;
    bool nawsActive = false, nawsActiveAtWindowEnd = false;
    halyx::NegotiationIO io{[&](std::string_view bytes) -> Status {
                                noteAnswer(inWindow ? window : late, bytes);
                                return {};
                            },
                            [](std::string_view) -> Status { return {}; },
                            [](std::string_view) -> Status { return {}; }};
    halyx::ByteWriter user = [&](std::string_view bytes) -> Status {
        userData.append(bytes);
        return {};
    };
    halyx::HostAnswerContext context{io, termType, "fuzz", nawsActive, width, height, "f00f00"};
    halyx::HostKind decided = halyx::HostKind::undecided;
    bool firstReadWasCommand = false;
    bool firstReadSeen = false;

    auto endWindow = [&] {
        if (!inWindow) {
            return;
        }
        inWindow = false;
        nawsActiveAtWindowEnd = nawsActive;
        host.endWindow();
        if (host.negotiation().spokeTelnet) {
            check(host.kind() == halyx::HostKind::telnet, "a window with commands is TELNET");
        } else if (!windowBytes.empty()) {
            check(host.kind() == halyx::HostKind::raw, "a window without commands is raw");
        }
    };
    auto noteKind = [&] {
        if (decided != halyx::HostKind::undecided) {
            check(host.kind() == decided, "the decision never changes");
        }
        decided = host.kind();
    };

    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t kind = data[at] % 4, value = data[at + 1];
        size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        std::string_view chunk(reinterpret_cast<const char*>(data + at + 3), length);
        at += 3 + length;
        if (kind == 0 && inWindow) {
            if (chunk.empty()) {
                continue;
            }
            windowBytes.append(chunk);
            halyx::handleNegotiationChunk(host.negotiation(), chunk, io, termType, "fuzz",
                                          nawsActive);
            host.noteWindowChunk(chunk, host.negotiation().spokeTelnet);
            continue;
        }
        endWindow();
        if (kind == 1) {
            continue;
        }
        if (kind == 3) {
            now += std::chrono::milliseconds(20 * value);
            if (host.deadline() && *host.deadline() <= now) {
                host.fire(now, user);
            }
        } else {
            if (chunk.empty()) {
                continue;
            }
            now += std::chrono::milliseconds(10 * value);
            bool inTime = !host.deadline() || now <= *host.deadline();
            if (!firstReadSeen && windowBytes.empty() && inTime && host.deadline() &&
                isOptionCommand(chunk)) {
                firstReadWasCommand = true;
            }
            firstReadSeen = true;
            lateStream.append(chunk);
            host.fromHost(chunk, now, user, context);
            // The user's bytes towards the host, in two pieces of one read.
            halyx::ByteWriter hostWriter = [&](std::string_view bytes) -> Status {
                toHost.append(bytes);
                return {};
            };
            std::string before = toHost;
            (void)host.writeUserData(chunk.substr(0, length / 2), hostWriter);
            (void)host.writeUserData(chunk.substr(length / 2), hostWriter);
            (void)host.finishUserRead(hostWriter);
            if (host.kind() != halyx::HostKind::telnet) {
                check(toHost == before + std::string(chunk), "a raw host gets the user's bytes");
            }
        }
        noteKind();
    }
    endWindow();
    now += std::chrono::seconds(10);
    if (host.deadline()) {
        host.fire(now, user);
    }
    noteKind();
    check(host.kind() != halyx::HostKind::undecided, "every host is decided in the end");
    if (firstReadWasCommand) {
        check(host.kind() == halyx::HostKind::telnet, "a first read with a command is TELNET");
    }
    if (host.kind() == halyx::HostKind::raw) {
        check(userData == lateStream, "a raw host's bytes reach the user unchanged");
    } else {
        check(userData.size() <= lateStream.size(), "TELNET takes bytes away, never adds");
    }
    checkLateAnswers(window, late, countSends(lateStream), nawsActiveAtWindowEnd, termType.empty());
    return 0;
}
