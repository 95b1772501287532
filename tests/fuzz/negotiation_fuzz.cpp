// Feeds the option negotiation arbitrary chunks and checks what it writes.
//
// Input: one flag byte (bit 0 --debug-telnet, bit 1 the host refuses writes,
// bits 2-3 the terminal type), then chunks, each a two-byte little-endian
// length (taken modulo the read size, plus one) and its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logging/process_logger.hpp"
#include "process/settings.hpp"
#include "telnet/negotiation.hpp"

namespace {

using halyx::NegotiationIO;
using halyx::NegotiationState;
using halyx::Status;

constexpr uint8_t IAC = 0xFF;

struct Write {
    char sink;  // 'h' host, 'u' user, 'l' log
    std::string bytes;
};

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string termTypeFor(unsigned choice) {
    switch (choice) {
        case 0:
            return "xterm";
        case 1:
            return "";
        case 2:
            return std::string("a\xFF\xF0", 3);
        default:
            return std::string(300, 'v');
    }
}

std::string escapedTerminalTypeAnswer(std::string_view termType) {
    std::string out("\xFF\xFA\x18\x00", 4);
    for (char b : termType) {
        out += b;
        if (static_cast<uint8_t>(b) == IAC) {
            out += b;
        }
    }
    out += "\xFF\xF0";
    return out;
}

bool isTraceLine(std::string_view w, std::string_view prefix) {
    return w.size() > prefix.size() + 3 && w.starts_with(prefix) && w[prefix.size()] == '[' &&
           w.ends_with("]\r\n");
}

// The data bytes of a chunk as the negotiation must pass them on, by a plain
// reading of the rules: IAC IAC is a 255, commands without an option byte take
// two bytes, other commands three, a subnegotiation runs to its IAC SE when the
// chunk holds one, and an IAC cut by the chunk's end takes itself (and SB).
std::string expectedData(std::string_view chunk) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(chunk[k]); };
    const size_t n = chunk.size();
    std::string out;
    size_t i = 0;
    while (i < n) {
        if (at(i) != IAC) {
            out += chunk[i++];
        } else if (i + 1 < n && at(i + 1) == IAC) {
            out += chunk[i];
            i += 2;
        } else if (i + 1 < n && at(i + 1) >= 0xF0 && at(i + 1) <= 0xF9) {
            i += 2;
        } else if (i + 2 < n) {
            size_t next = i + 3;
            if (at(i + 1) == 0xFA) {
                for (size_t k = i + 3; k + 1 < n; ++k) {
                    if (at(k) == IAC && at(k + 1) == 0xF0) {
                        next = k + 2;
                        break;
                    }
                }
            }
            i = next;
        } else {
            i += (i + 1 < n && at(i + 1) == 0xFA) ? 2 : 1;
        }
    }
    return out;
}

// What the user received from one chunk: the one-byte writes (trace lines in
// debug mode are longer).
std::string userDataOf(const std::vector<Write>& writes, size_t from) {
    std::string out;
    for (size_t k = from; k < writes.size(); ++k) {
        if (writes[k].sink == 'u' && writes[k].bytes.size() == 1) {
            out += writes[k].bytes;
        }
    }
    return out;
}

void checkChunk(std::string_view chunk, const std::vector<Write>& writes, size_t from) {
    std::string userData = userDataOf(writes, from);
    check(userData == expectedData(chunk));
    size_t firstIAC = chunk.find(static_cast<char>(IAC));
    std::string_view plainPrefix = chunk.substr(0, firstIAC);
    check(std::string_view(userData).starts_with(plainPrefix));
    if (firstIAC == std::string_view::npos) {
        check(userData == chunk);
    }
}

void checkWrites(const std::vector<Write>& writes, bool debug, bool hostFails,
                 std::string_view termType, const std::string& userName) {
    std::string tracePrefix = debug ? userName + " " : "";
    std::vector<std::string> user, log;
    for (size_t k = 0; k < writes.size(); ++k) {
        const Write& w = writes[k];
        switch (w.sink) {
            case 'u':
                check(debug ? (w.bytes.size() == 1 || isTraceLine(w.bytes, tracePrefix))
                            : w.bytes.size() == 1);
                user.push_back(w.bytes);
                break;
            case 'l':
                check(w.bytes.size() == 1 || isTraceLine(w.bytes, tracePrefix));
                if (debug || w.bytes.size() == 1) {
                    log.push_back(w.bytes);
                }
                break;
            case 'h': {
                check(!hostFails);
                const std::string& b = w.bytes;
                bool answer = b.size() == 3 && static_cast<uint8_t>(b[0]) == IAC &&
                              static_cast<uint8_t>(b[1]) >= 0xFB;
                check(answer || b == escapedTerminalTypeAnswer(termType));
                // Every answer is followed at once by its trace line.
                check(k + 1 < writes.size() && writes[k + 1].sink == 'l' &&
                      writes[k + 1].bytes.starts_with(tracePrefix + "[SENT "));
                break;
            }
            default:
                check(false);
        }
    }
    // The user sees exactly the data bytes the log got (and, in debug mode,
    // the same trace lines), in the same order.
    check(user == log);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    halyx::setLogDestination(halyx::LogDestination{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    const bool debug = (flags & 1) != 0;
    const bool hostFails = (flags & 2) != 0;
    const std::string termType = termTypeFor((flags >> 2) & 3);
    const std::string userName = "fuzz";
    halyx::settings.debugNegotiation = debug;

    std::vector<Write> writes;
    auto recorder = [&writes](char sink) {
        return [&writes, sink](std::string_view bytes) -> Status {
            writes.push_back({sink, std::string(bytes)});
            return {};
        };
    };
    NegotiationIO io{recorder('h'), recorder('u'), recorder('l')};
    if (hostFails) {
        io.host = [](std::string_view) -> Status { return halyx::makeError("refused"); };
    }

    NegotiationState state;
    bool nawsActive = false;
    bool sawDoNaws = false;
    size_t iacCount = 0;
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t length = 1 + (data[pos] | (data[pos + 1] << 8)) % halyx::negotiationReadSize;
        pos += 2;
        length = std::min(length, size - pos);
        if (length == 0) {
            break;
        }
        std::string_view chunk(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
        size_t before = writes.size();
        halyx::handleNegotiationChunk(state, chunk, io, termType, userName, nawsActive);
        checkChunk(chunk, writes, before);
        sawDoNaws = sawDoNaws || chunk.find("\xFF\xFD\x1F") != std::string_view::npos;
        for (char b : chunk) {
            iacCount += static_cast<uint8_t>(b) == IAC ? 1 : 0;
        }
    }
    checkWrites(writes, debug, hostFails, termType, userName);
    check(!nawsActive || sawDoNaws);
    size_t answers = 0;
    for (const Write& w : writes) {
        answers += w.sink == 'h' ? 1 : 0;
    }
    check(answers <= iacCount);
    // The logger's thread frees the run's records before it ends, so the run
    // frees what it allocates and libFuzzer needs no leak scan.
    halyx::flushLogger();
    return 0;
}
