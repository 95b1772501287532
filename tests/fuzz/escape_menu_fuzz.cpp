// The escape menu's selections, with the status report's figures and failing
// writers taken from the fuzz input.
//
// Input: one flag byte (bit 0 the keymap at the start, bit 1 the session was
// monitored), then records of 20 bytes: the key, a byte whose low four bits
// make the host, log, user and close fail, two bytes of monitor counts, and
// four little-endian 32-bit figures (SSH in, SSH out, TELNET in, elapsed
// milliseconds scaled by the last byte). Checks, for every key:
//   - the host and the log get exactly the bytes of the key's TELNET action
//     (the same for letters in either case), or nothing;
//   - the user's last text is "[BACK TO HOST]", except after X, which closes
//     the channel once; K alone flips the keymap;
//   - each failed write and close logs one warning naming its error;
//   - the status report's lines have their fixed shape: byte figures as
//     "N B" or two decimals of KiB, MiB or GiB that come within rounding of
//     the count, and the link time in the compact form of the rounded seconds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "logging/process_logger.hpp"
#include "session_controls/escape_menu.hpp"
#include "session_controls/traffic_report.hpp"

namespace {

using halyx::Status;
using halyx::fuzz::check;

constexpr std::string_view backToHost = "\r\n[BACK TO HOST]\r\n";
constexpr std::string_view failureText = "fuzz write refused";

struct Sink {
    bool fails = false;
    std::vector<std::string> writes;
    size_t failures = 0;
    halyx::ByteWriter writer() {
        return [this](std::string_view bytes) -> Status {
            writes.emplace_back(bytes);
            if (fails) {
                ++failures;
                return halyx::makeError(std::string(failureText));
            }
            return {};
        };
    }
};

std::vector<std::string> warnings;

// What the key sends to the host and the log.
std::string_view hostBytesOf(char key) {
    switch (key) {
        case '0':
            return std::string_view("\0", 1);
        case 'a':
        case 'A':
            return "\xff\xf6";
        case 'b':
        case 'B':
            return "\xff\xf3";
        case 'i':
        case 'I':
            return "\xff\xf4";
        case 'n':
        case 'N':
            return "\xff\xf1";
        case ']':
            return "\x1d";
        default:
            return {};
    }
}

uint64_t readWord(const uint8_t* at) {
    return uint64_t{at[0]} | uint64_t{at[1]} << 8 | uint64_t{at[2]} << 16 | uint64_t{at[3]} << 24;
}

// The decimal digits at the front of text, which they leave.
uint64_t takeDigits(std::string_view& text) {
    size_t n = 0;
    uint64_t value = 0;
    while (n < text.size() && n < 20 && text[n] >= '0' && text[n] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[n] - '0');
        ++n;
    }
    check(n > 0, "a figure starts with a digit");
    text.remove_prefix(n);
    return value;
}

// A formatBytes figure at the front of text, which it leaves: "N B" for fewer
// than 1024 bytes, else two decimals and the largest unit that fits, within
// rounding of the count.
void checkByteFigure(std::string_view& text, uint64_t bytes) {
    uint64_t whole = takeDigits(text);
    if (text.starts_with(" B")) {
        check(whole == bytes && bytes < 1024, "a small count is shown whole");
        text.remove_prefix(2);
        return;
    }
    check(text.size() >= 7 && text[0] == '.' && text[3] == ' ', "a large count has two decimals");
    text.remove_prefix(1);
    std::string_view decimals = text.substr(0, 2);
    uint64_t hundredths = takeDigits(decimals);
    check(decimals.empty(), "exactly two decimals");
    std::string_view unit = text.substr(3, 3);
    text.remove_prefix(6);
    int shift = unit == "KiB" ? 10 : unit == "MiB" ? 20 : unit == "GiB" ? 30 : -1;
    check(shift > 0, "the unit is KiB, MiB or GiB");
    double scale = static_cast<double>(uint64_t{1} << shift);
    double shown = (static_cast<double>(whole) + static_cast<double>(hundredths) / 100.0) * scale;
    check(static_cast<double>(bytes) >= scale &&
              (shift == 30 || static_cast<double>(bytes) < scale * 1024),
          "the unit fits the count");
    double gap = shown - static_cast<double>(bytes);
    double allowed = scale * 0.005 + static_cast<double>(bytes) * 1e-15;
    check(gap <= allowed && gap >= -allowed, "two decimals within rounding");
}

void checkTrafficLine(const std::string& line, std::string_view label, uint64_t in, uint64_t out,
                      std::chrono::nanoseconds elapsed) {
    std::string_view rest = line;
    auto expect = [&rest](std::string_view literal) {
        check(rest.starts_with(literal), "the traffic line has its fixed words");
        rest.remove_prefix(literal.size());
    };
    expect(">> ");
    expect(label);
    expect(" - in: ");
    checkByteFigure(rest, in);
    expect(", out: ");
    checkByteFigure(rest, out);
    expect(", in-rate: ");
    checkByteFigure(rest, halyx::bytesPerSecond(in, elapsed));
    expect("/s, out-rate: ");
    checkByteFigure(rest, halyx::bytesPerSecond(out, elapsed));
    expect("/s\r\n");
    check(rest.empty(), "nothing follows the traffic line");
}

void checkRate(uint64_t bytes, std::chrono::nanoseconds elapsed) {
    uint64_t rate = halyx::bytesPerSecond(bytes, elapsed);
    if (elapsed.count() <= 0) {
        check(rate == 0, "no time, no rate");
        return;
    }
    double seconds = static_cast<double>(elapsed.count()) / 1e9;
    double exact = static_cast<double>(bytes) / seconds;
    if (rate == UINT64_MAX) {
        check(exact >= 18446744073709551616.0 * (1 - 1e-12),
              "only a rate past 64 bits stays there");
        return;
    }
    check(static_cast<double>(rate) <= exact * (1 + 1e-12) &&
              static_cast<double>(rate) + 1 >= exact * (1 - 1e-12),
          "the rate is the count over the time, truncated");
}

// "1h2m3s", "5m0s", "45s", "0s", with a minus for a negative time.
void checkLinkTime(std::string_view text, std::chrono::nanoseconds elapsed) {
    int64_t ns = elapsed.count();
    uint64_t magnitude = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    uint64_t seconds = magnitude / 1000000000u + (magnitude % 1000000000u >= 500000000u ? 1 : 0);
    std::string want = ns < 0 && seconds > 0 ? "-" : "";
    uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) {
        want += std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
    } else if (m > 0) {
        want += std::to_string(m) + "m" + std::to_string(s) + "s";
    } else {
        want += std::to_string(s) + "s";
    }
    check(text == want, "the link time is the rounded seconds in compact form");
}

void checkStatus(const std::vector<std::string>& user, const halyx::SessionStatusSnapshot& status,
                 bool keymapOn) {
    size_t k = 0;
    auto next = [&]() -> const std::string& {
        check(k < user.size(), "the status report has all its lines");
        return user[k++];
    };
    check(next() == "\r\n", "the report starts on a new line");
    check(next() == ">> LNK - Username '" + status.shareableUsername +
                        "' can be used to share this session.\r\n",
          "the report names the shareable username");
    if (status.wasMonitored) {
        const std::string& line = next();
        check(line.starts_with(">> MON - Shared session has been viewed ") &&
                  line.ends_with(" currently online.\r\n"),
              "a monitored session tells its viewers");
    }
    checkTrafficLine(next(), "SSH", status.sshIn, status.sshOut, status.elapsed);
    checkTrafficLine(next(), "NVT", status.telnetIn, status.telnetOut, status.elapsed);
    std::string_view linkTime = next();
    check(linkTime.starts_with(">> LNK - link time: ") && linkTime.ends_with("\r\n"),
          "the link time line has its words");
    linkTime.remove_prefix(20);
    linkTime.remove_suffix(2);
    constexpr std::string_view keymapNote = " (Emacs keymap enabled)";
    check(linkTime.ends_with(keymapNote) == keymapOn, "the keymap note shows the keymap");
    if (keymapOn) {
        linkTime.remove_suffix(keymapNote.size());
    }
    checkLinkTime(linkTime, status.elapsed);
    check(next() == backToHost && k == user.size(), "the report ends back at the host");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    halyx::setLogDestination(halyx::LogDestination{});
    halyx::setLogObserver([](std::string_view record) { warnings.emplace_back(record); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    bool keymapEnabled = (data[0] & 1) != 0;
    const bool monitored = (data[0] & 2) != 0;
    constexpr size_t recordSize = 20;
    for (size_t at = 1; at + recordSize <= size; at += recordSize) {
        const uint8_t* r = data + at;
        const char key = static_cast<char>(r[0]);
        Sink host, log, user;
        host.fails = (r[1] & 1) != 0;
        log.fails = (r[1] & 2) != 0;
        user.fails = (r[1] & 4) != 0;
        const bool closeFails = (r[1] & 8) != 0;
        halyx::SessionStatusSnapshot status;
        status.shareableUsername = "_fuzzfuzzfuzzfuzzfuzz";
        status.wasMonitored = monitored;
        status.totalMonitors = r[2];
        status.currentMonitors = r[3];
        status.sshIn = readWord(r + 4) * (uint64_t{1} << (r[19] & 31));
        status.sshOut = readWord(r + 8);
        status.telnetIn = readWord(r + 12) << 20;
        status.telnetOut = ~status.sshIn;
        status.elapsed =
            std::chrono::milliseconds(static_cast<int64_t>(readWord(r + 16) & 0xffffff) *
                                      (r[19] >> 5 == 7 ? -1 : r[19] >> 5));
        size_t closes = 0;
        halyx::ByteWriter hostWriter = host.writer(), logWriter = log.writer(),
                          userWriter = user.writer();
        halyx::ChannelCloser closer = [&]() -> Status {
            ++closes;
            return closeFails ? Status(halyx::makeError(std::string(failureText))) : Status();
        };
        halyx::StatusSnapshotSource snapshot = [&status] { return status; };
        const bool keymapBefore = keymapEnabled;
        halyx::MenuContext context{hostWriter, logWriter,     userWriter,
                                   closer,     keymapEnabled, snapshot};
        warnings.clear();
        halyx::handleMenuSelection(key, context);

        std::string_view sent = hostBytesOf(key);
        std::vector<std::string> want;
        if (!sent.empty()) {
            want.emplace_back(sent);
        }
        check(host.writes == want && log.writes == want, "host and log get the key's action");
        const bool toggles = key == 'k' || key == 'K';
        check((keymapEnabled != keymapBefore) == toggles, "K alone flips the keymap");
        const bool disconnects = key == 'x' || key == 'X';
        check(closes == (disconnects ? 1u : 0u), "X alone closes, once");
        check(!user.writes.empty(), "every key answers the user");
        check((user.writes.back() == backToHost) != disconnects, "back to the host unless X");
        if ((key == 's' || key == 'S') && !user.fails) {
            checkStatus(user.writes, status, keymapEnabled);
        }
        if (key == 's' || key == 'S') {
            checkRate(status.sshIn, status.elapsed);
            checkRate(status.telnetOut, status.elapsed);
        }
        size_t failures = host.failures + log.failures + user.failures + (closeFails ? closes : 0);
        // The logger's thread frees its records before the run ends, so the
        // run frees what it allocates and libFuzzer needs no leak scan.
        halyx::flushLogger();
        check(warnings.size() == failures, "each failure logs one warning");
        for (const std::string& warning : warnings) {
            check(warning.find(std::string(": ") + std::string(failureText)) != std::string::npos,
                  "a warning names its error");
        }
    }
    return 0;
}
