// The address-list files (--blacklist, --whitelist) and the access decision
// a client's address meets.
//
// Input: one flag byte (bit 0: a whitelist only, so the blacklist is the
// catch-all pair), then the blacklist's text, the whitelist's text and the
// client's remote address, cut at NUL bytes. In the list texts a byte 0x01
// and the byte after it (n) stand for n * 256 blanks, so lines can pass the
// length limit, and a byte 0x02 stands for a NUL. The texts are read as files (memory files).
// Checks:
//   - a list file reads as its lines read one by one: a CR before the line
//     end dropped, blanks around an entry dropped, blank and '#' lines
//     skipped, each entry a network; the first bad entry or over-long line
//     stops it with its own message, line number and path;
//   - an entry's address is what inet_pton reads (a mapped IPv4 address as
//     IPv4, its prefix less 96), a prefix has one to three digits and fits its
//     family; a network's host bits are zero, and its text reads back to it;
//   - the verdict for an address is the first blacklisted network holding it
//     (prefix bits compared one by one), then the first whitelisted one.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access_lists.hpp"
#include "access/ip_list_file.hpp"
#include "access/ip_network.hpp"
#include "common/host_port.hpp"
#include "fuzz_check.hpp"
#include "logging/process_logger.hpp"

namespace {

using halyx::InetAddress;
using halyx::IpFamily;
using halyx::Network;
using halyx::fuzz::check;

std::string expandBlanks(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x01' && i + 1 < text.size()) {
            out.append(static_cast<size_t>(static_cast<uint8_t>(text[i + 1])) * 256, ' ');
            ++i;
        } else if (text[i] == '\x02') {
            out += '\0';
        } else {
            out += text[i];
        }
    }
    return out;
}

// A memory file holding the text; closed at the end of the run.
class TextFile {
public:
    explicit TextFile(std::string_view text) : fd_(memfd_create("list", 0)) {
        check(fd_ >= 0, "a memory file opens");
        for (size_t at = 0; at < text.size();) {
            ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            check(n > 0, "a memory file takes the text");
            at += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~TextFile() { ::close(fd_); }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool mapped(const uint8_t* bytes) {
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

// The address by inet_pton: IPv4 without a colon, IPv6 with one.
std::optional<InetAddress> ptonAddress(std::string_view text, bool keepMapped) {
    std::string terminated(text);
    if (terminated.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    InetAddress address;
    if (text.find(':') == std::string_view::npos) {
        address.family = IpFamily::v4;
        if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) != 1) {
            return std::nullopt;
        }
        return address;
    }
    address.family = IpFamily::v6;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    if (!keepMapped && mapped(address.bytes.data())) {
        InetAddress v4;
        for (int i = 0; i < 4; ++i) {
            v4.bytes[i] = address.bytes[12 + i];
        }
        return v4;
    }
    return address;
}

bool bitAt(const std::array<uint8_t, 16>& bytes, int bit) {
    return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

std::optional<Network> plainNetwork(std::string_view text) {
    size_t slash = text.find('/');
    int maxOf = 0;
    std::optional<InetAddress> address = ptonAddress(text.substr(0, slash), slash != text.npos);
    if (!address) {
        return std::nullopt;
    }
    maxOf = address->family == IpFamily::v4 ? 32 : 128;
    int prefix = maxOf;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        prefix = std::stoi(std::string(digits));
        if (prefix > maxOf) {
            return std::nullopt;
        }
        if (address->family == IpFamily::v6 && prefix >= 96 && mapped(address->bytes.data())) {
            InetAddress v4;
            for (int i = 0; i < 4; ++i) {
                v4.bytes[i] = address->bytes[12 + i];
            }
            address = v4;
            prefix -= 96;
        }
    }
    Network network;
    network.family = address->family;
    network.prefixLength = prefix;
    for (int bit = 0; bit < prefix; ++bit) {
        if (bitAt(address->bytes, bit)) {
            network.bytes[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
        }
    }
    return network;
}

void checkNetwork(const Network& network) {
    check(halyx::parseNetwork(halyx::networkText(network)) == network,
          "a network's text reads back to it");
    for (int bit = network.prefixLength; bit < 128; ++bit) {
        check(!bitAt(network.bytes, bit), "a network's host bits are zero");
    }
}

// The list file read the plain way: its lines, one by one.
halyx::Result<std::vector<Network>> plainList(std::string_view text, const std::string& path) {
    std::vector<Network> networks;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        bool ended = lf != std::string_view::npos;
        if (line.size() + (ended ? 1 : 0) > halyx::ipListLineLimit) {
            return halyx::makeError(path + ": line " + std::to_string(lineNumber) +
                                    " is longer than 65536 bytes");
        }
        text.remove_prefix(ended ? lf + 1 : text.size());
        std::string_view entry = trimmed(line);
        if (entry.empty() || entry.front() == '#') {
            continue;
        }
        std::optional<Network> network = plainNetwork(entry);
        if (!network) {
            return halyx::makeError("BAD IP OR CIDR BLOCK \"" + std::string(entry) + "\" ON LINE " +
                                    std::to_string(lineNumber) + " [" + path + "]");
        }
        check(halyx::parseNetwork(entry) == network, "an entry is read as inet_pton reads it");
        networks.push_back(*network);
    }
    return networks;
}

std::vector<Network> readList(std::string_view text) {
    TextFile file(text);
    halyx::Result<std::vector<Network>> read = halyx::parseIPListFile(file.path());
    halyx::Result<std::vector<Network>> plain = plainList(text, file.path());
    check(read.ok() == plain.ok(), "a list file fails exactly where its lines say");
    if (!read) {
        check(read.error().message == plain.error().message, "a failed list says why and where");
        return {};
    }
    check(*read == *plain, "a list file is its lines' networks, in order");
    for (const Network& network : *read) {
        checkNetwork(network);
    }
    return *read;
}

bool holds(const Network& network, const InetAddress& address) {
    if (network.family != address.family) {
        return false;
    }
    for (int bit = 0; bit < network.prefixLength; ++bit) {
        if (bitAt(network.bytes, bit) != bitAt(address.bytes, bit)) {
            return false;
        }
    }
    return true;
}

const Network* firstHolding(const std::vector<Network>& networks, const InetAddress& address) {
    for (const Network& network : networks) {
        if (holds(network, address)) {
            return &network;
        }
    }
    return nullptr;
}

void checkVerdict(const halyx::AccessLists& lists, std::string_view remote) {
    halyx::AccessVerdict verdict = halyx::checkAccess(remote);
    halyx::Result<halyx::HostPort> split = halyx::splitHostPort(remote);
    std::string host = split ? split->host : std::string(remote);
    std::optional<InetAddress> address = ptonAddress(host, false);
    check(halyx::parseIpAddress(host).has_value() == address.has_value(),
          "an address is what inet_pton reads");
    if (!address) {
        check(verdict.kind == halyx::AccessVerdictKind::invalidAddress && verdict.detail == host,
              "an unreadable address is named");
        return;
    }
    check(halyx::parseIpAddress(host)->bytes == address->bytes &&
              halyx::parseIpAddress(host)->family == address->family,
          "an address reads as inet_pton reads it");
    const Network* blacklisted = firstHolding(lists.blacklistedNetworks, *address);
    const Network* whitelisted = firstHolding(lists.whitelistedNetworks, *address);
    if (blacklisted == nullptr) {
        check(verdict.kind == halyx::AccessVerdictKind::allowed, "not blacklisted: allowed");
    } else if (whitelisted != nullptr) {
        check(verdict.kind == halyx::AccessVerdictKind::exempted &&
                  verdict.detail == halyx::networkText(*whitelisted),
              "blacklisted and whitelisted: exempted by the first whitelisted network");
    } else {
        check(verdict.kind == halyx::AccessVerdictKind::rejected &&
                  verdict.detail == halyx::networkText(*blacklisted),
              "blacklisted only: rejected by the first blacklisted network");
    }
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
    const bool whitelistOnly = (data[0] & 1) != 0;
    std::vector<std::string> parts =
        halyx::fuzz::splitAtNul({reinterpret_cast<const char*>(data + 1), size - 1});
    parts.resize(std::max<size_t>(parts.size(), 3));

    halyx::AccessLists lists;
    lists.whitelistedNetworks = readList(expandBlanks(parts[1]));
    if (whitelistOnly) {
        lists.blacklistedNetworks = {*halyx::parseNetwork("0.0.0.0/0"),
                                     *halyx::parseNetwork("::/0")};
        lists.blacklistIsCatchAll = true;
    } else {
        lists.blacklistedNetworks = readList(expandBlanks(parts[0]));
    }
    halyx::publishAccessLists(lists);
    for (size_t i = 2; i < parts.size(); ++i) {
        checkVerdict(lists, parts[i]);
    }
    return 0;
}
