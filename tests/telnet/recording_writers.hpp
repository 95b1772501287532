// Writers that record every write (so "one write" can be checked) in one
// sequence across all sinks (so the order between sinks can be checked), and
// a capture of the process logger's records.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_writer.hpp"
#include "logging/process_logger.hpp"

namespace halyx::test {

struct RecordedWrite {
    std::string sink;
    std::string bytes;
    bool operator==(const RecordedWrite&) const = default;
};

// Bytes shown as text, with everything outside printable ASCII as \xHH.
inline std::string visibleBytes(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += ch;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const RecordedWrite& w) {
    return os << w.sink << ":\"" << visibleBytes(w.bytes) << "\"";
}

struct WriteRecorder {
    std::vector<RecordedWrite> writes;

    // A writer that records under the sink's name and succeeds.
    ByteWriter writer(std::string sink) {
        return [this, sink](std::string_view bytes) -> Status {
            writes.push_back({sink, std::string(bytes)});
            return {};
        };
    }

    // A writer that records nothing and fails with the given message.
    static ByteWriter failing(std::string message) {
        return [message](std::string_view) -> Status { return makeError(message); };
    }

    // The writes to one sink, in order.
    std::vector<std::string> to(std::string_view sink) const {
        std::vector<std::string> out;
        for (const RecordedWrite& w : writes) {
            if (w.sink == sink) {
                out.push_back(w.bytes);
            }
        }
        return out;
    }

    // Everything one sink received, joined.
    std::string joined(std::string_view sink) const {
        std::string out;
        for (const RecordedWrite& w : writes) {
            if (w.sink == sink) {
                out += w.bytes;
            }
        }
        return out;
    }
};

// Collects the text of every logger record (timestamp and line feed removed)
// while it lives.
struct LogCapture {
    std::vector<std::string> records;

    LogCapture() {
        setLogObserver([this](std::string_view record) {
            std::string_view text = record;
            constexpr size_t stampLength = 20;  // "YYYY/MM/DD HH:MM:SS "
            text.remove_prefix(text.size() >= stampLength ? stampLength : 0);
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
            records.emplace_back(text);
        });
    }
    ~LogCapture() { setLogObserver(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

// Bytes from a list of values, for readable expectations: bytes({0xFF, 0xFD, 1}).
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

}  // namespace halyx::test
