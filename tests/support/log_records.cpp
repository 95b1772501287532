/*
 * Keeps the logger's records in memory for a test: the observer set by the constructor appends to
 * the list, and readers copy or empty it under the same mutex.
 */
#include "support/log_records.hpp"

#include <utility>

#include "logging/process_logger.hpp"

namespace halyx::test {

LogRecords::LogRecords() {
    setLogObserver([this](std::string_view record) {
        // "YYYY/MM/DD HH:MM:SS " before the text, a line feed after it.
        std::string text(record.substr(std::min<size_t>(20, record.size())));
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(text));
    });
}

LogRecords::~LogRecords() {
    // The observer captured this object's address, so it is taken off before the members go.
    setLogObserver(nullptr);
}

std::vector<std::string> LogRecords::all() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogRecords::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
}

}  // namespace halyx::test
