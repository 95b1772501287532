// The process logger's records, captured while the object lives, each without
// its timestamp and its final line feed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace halyx::test {

class LogRecords {
public:
    LogRecords();   // starts observing the logger
    ~LogRecords();  // stops
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    std::vector<std::string> all() const;
    // Everything so far, and forgets it.
    std::vector<std::string> take();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace halyx::test
