// The check of an existing LMDB file before the store uses it.
//
// LMDB trusts the pages of its file: a page damaged on disk can make it read
// past the end of its map and end the process with SIGBUS or SIGSEGV, and a
// write transaction on such a file could spread the damage. So every page that
// a transaction can reach (the free list, the main database, every named
// database, every key and value) is read once in a child process, read-only; a
// child that reports an error, dies of a signal or takes too long means the
// file is damaged and is left as it is.
#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace halyx {

// Fine when the file at path is a whole, readable LMDB environment.
Status checkLmdbFile(const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace halyx
