// The sequence numbers of session log names, kept in memory.
//
// A session log is named <prefix><N>.log, the prefix being "HHMMSS_<ID>_", with
// N one more than the largest number found for that prefix in its folder
// (compressed logs count too). Listing the folder for every new log makes a
// day's sessions from one address quadratic, so the largest number of each
// folder and prefix is kept here: taken from a listing the first time this
// process uses the folder, raised by every number handed out, and taken from a
// listing again whenever a name turns out to be taken already (another gateway
// writing into the same folder), so two gateways never share a file.
//
// Only the prefixes of the second in use are kept for a folder: a prefix of an
// earlier second comes back only when the clock goes back, and then the
// exclusive create finds its names taken and the folder is listed again.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halyx {

class LogSequenceNumbers {
public:
    // The number to try next for the prefix in the directory; it counts as
    // handed out from now on.
    int64_t next(const std::string& directory, const std::string& prefix);
    // The name with that number was taken: the directory is listed again and
    // the next number to try is handed out.
    int64_t afterTaken(const std::string& directory, const std::string& prefix, int64_t number);
    // How many listings were made, for tests.
    uint64_t listings() const;

private:
    struct Folder {
        std::string second;  // the HHMMSS of the prefixes kept
        std::unordered_map<std::string, int64_t> largest;
    };
    Folder& folderFor(const std::string& directory, std::string_view second);
    void list(const std::string& directory, Folder& folder);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Folder> folders_;
    uint64_t listings_ = 0;
};

// The numbers of this process's session logs.
LogSequenceNumbers& processLogSequenceNumbers();

}  // namespace halyx
