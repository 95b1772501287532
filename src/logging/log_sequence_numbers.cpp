/*
 * Hands out log numbers from a maximum kept per folder and prefix. next and afterTaken both go
 * through folderFor, which lists a folder on its first use and forgets its maxima when the second
 * changes; afterTaken then lists again to see names made by others. Both hold mutex_ throughout,
 * directory reading included, so a slow folder delays callers for other folders too.
 */
#include "logging/log_sequence_numbers.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <climits>

namespace halyx {

namespace {

// Folders remembered at most; past that, those of other seconds are dropped
// (and listed again when they are used again).
constexpr size_t maxFolders = 4096;

std::string_view secondOf(std::string_view prefix) {
    return prefix.substr(0, 6);
}

// An entry "<prefix><number>[.rest]", the prefix ending in "_": its prefix and
// number, if it is one.
bool splitLogName(std::string_view name, std::string_view& prefix, int64_t& number) {
    // Cutting at the first dot turns "101502_ab_7.log.gz" into "101502_ab_7", which splits into
    // "101502_ab_" and 7.
    std::string_view stem = name.substr(0, name.find('.'));
    size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos || underscore + 1 == stem.size()) {
        return false;
    }
    std::string_view digits = stem.substr(underscore + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole tail must be a number that fits: "7x" stops early and too many digits give a range
    // error.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return false;
    }
    prefix = stem.substr(0, underscore + 1);
    return true;
}

}  // namespace

LogSequenceNumbers::Folder& LogSequenceNumbers::folderFor(const std::string& directory,
                                                          std::string_view second) {
    auto found = folders_.find(directory);
    if (found == folders_.end()) {
        if (folders_.size() >= maxFolders) {
            // Folders of the current second stay, so the map can grow past maxFolders while they
            // are in use.
            std::erase_if(folders_,
                          [&](const auto& entry) { return entry.second.second != second; });
        }
        Folder& folder = folders_[directory];
        folder.second = second;
        list(directory, folder);
        return folder;
    }
    Folder& folder = found->second;
    // A known folder is not listed for a new second; its numbering simply starts over.
    if (folder.second != second) {
        folder.largest.clear();
        folder.second = second;
    }
    return folder;
}

void LogSequenceNumbers::list(const std::string& directory, Folder& folder) {
    ++listings_;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return;  // unreadable counts as empty
    }
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view prefix;
        int64_t number = 0;
        // A number with no successor cannot be followed; it is passed over.
        if (!splitLogName(entry->d_name, prefix, number) || number == INT64_MAX ||
            secondOf(prefix) != folder.second) {
            continue;
        }
        int64_t& largest = folder.largest[std::string(prefix)];
        largest = std::max(largest, number);
    }
    ::closedir(listing);
}

int64_t LogSequenceNumbers::next(const std::string& directory, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int64_t& largest = folderFor(directory, secondOf(prefix)).largest[prefix];
    // A prefix not seen before starts at 0 and so gets 1; a negative number parsed from a name
    // counts as 0.
    largest = std::max<int64_t>(largest, 0) + 1;
    return largest;
}

int64_t LogSequenceNumbers::afterTaken(const std::string& directory, const std::string& prefix,
                                       int64_t number) {
    std::lock_guard lock(mutex_);
    Folder& folder = folderFor(directory, secondOf(prefix));
    list(directory, folder);
    int64_t& largest = folder.largest[prefix];
    // Including number moves the result on even when the folder cannot be read. With 3 taken and 5
    // listed, the caller gets 6.
    largest = std::max({largest, number, int64_t{0}});
    if (largest < INT64_MAX) {
        ++largest;
    }
    return largest;
}

uint64_t LogSequenceNumbers::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

LogSequenceNumbers& processLogSequenceNumbers() {
    static LogSequenceNumbers* numbers = new LogSequenceNumbers();
    return *numbers;
}

}  // namespace halyx
