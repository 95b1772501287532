#include "stats/lmdb_file_check.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/text_format.hpp"

namespace halyx {

namespace {

// Enough handles for any file with a sane number of named databases.
constexpr MDB_dbi maxCheckedDatabases = 1024;

void touch(const MDB_val& value, volatile unsigned char& sink) {
    const auto* bytes = static_cast<const unsigned char*>(value.mv_data);
    unsigned char sum = 0;
    for (size_t i = 0; i < value.mv_size; ++i) {
        sum ^= bytes[i];
    }
    sink = sink ^ sum;
}

// Reads every key and value of one database; 0 or LMDB's code. With names set,
// the keys are collected too (the main database's keys name the others).
int readDatabase(MDB_txn* txn, MDB_dbi dbi, std::vector<std::string>* names) {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cursor);
    if (rc != 0) {
        return rc;
    }
    volatile unsigned char sink = 0;
    MDB_val key{};
    MDB_val data{};
    for (rc = mdb_cursor_get(cursor, &key, &data, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT)) {
        touch(key, sink);
        touch(data, sink);
        if (names != nullptr) {
            names->emplace_back(static_cast<const char*>(key.mv_data), key.mv_size);
        }
    }
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// Reads the free list, the main database and each named database.
std::string readEveryPage(MDB_txn* txn) {
    constexpr MDB_dbi freeListDbi = 0;
    if (int rc = readDatabase(txn, freeListDbi, nullptr); rc != 0) {
        return std::string("free list: ") + mdb_strerror(rc);
    }
    MDB_dbi mainDbi = 0;
    std::vector<std::string> names;
    int rc = mdb_dbi_open(txn, nullptr, 0, &mainDbi);
    if (rc == 0) {
        rc = readDatabase(txn, mainDbi, &names);
    }
    if (rc != 0) {
        return std::string("main database: ") + mdb_strerror(rc);
    }
    for (const std::string& name : names) {
        if (name.find('\0') != std::string::npos) {
            continue;  // a plain key: no database can have this name
        }
        MDB_dbi dbi = 0;
        rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
        if (rc == MDB_INCOMPATIBLE) {
            continue;  // a plain key of the main database
        }
        if (rc == 0) {
            rc = readDatabase(txn, dbi, nullptr);
        }
        if (rc != 0) {
            return "database " + quoteText(name) + ": " + mdb_strerror(rc);
        }
    }
    return {};
}

// The child's work: empty when every page could be read, else why not.
std::string checkInThisProcess(const std::string& path) {
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != 0) {
        return mdb_strerror(rc);
    }
    rc = mdb_env_set_maxdbs(env, maxCheckedDatabases);
    if (rc == 0) {
        rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0);
    }
    std::string failure;
    MDB_txn* txn = nullptr;
    if (rc == 0) {
        rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    }
    if (rc == 0) {
        failure = readEveryPage(txn);
        mdb_txn_abort(txn);
    } else {
        failure = mdb_strerror(rc);
    }
    mdb_env_close(env);
    return failure;
}

[[noreturn]] void runChild(const std::string& path, int reportFd) {
    // A read past the end must end the child by its signal, which the parent
    // reports, whatever handler the process had for it (a sanitizer's too).
    ::signal(SIGBUS, SIG_DFL);
    ::signal(SIGSEGV, SIG_DFL);
    std::string failure = checkInThisProcess(path);
    size_t written = 0;
    while (written < failure.size()) {
        ssize_t n = ::write(reportFd, failure.data() + written, failure.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    _exit(failure.empty() ? 0 : 1);
}

// Reads the child's report until it closes the pipe or the time is up.
bool readReport(int fd, std::chrono::milliseconds timeout, std::string& report) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR) {
            return false;
        }
        if (rc <= 0) {
            continue;
        }
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            report.append(buffer, static_cast<size_t>(n));
        }
    }
}

int waitForChild(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Status checkLmdbFile(const std::string& path, std::chrono::milliseconds timeout) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return errnoError("pipe", errno);
    }
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return errnoError("fork", err);
    }
    if (child == 0) {
        ::close(report[0]);
        runChild(path, report[1]);
    }
    ::close(report[1]);
    std::string failure;
    bool finished = readReport(report[0], timeout, failure);
    ::close(report[0]);
    if (!finished) {
        ::kill(child, SIGKILL);
    }
    int status = waitForChild(child);
    if (!finished) {
        return makeError(path + ": reading the file took too long", ErrorKind::timedOut);
    }
    if (WIFSIGNALED(status)) {
        return makeError(strFormat("%s: the file is damaged (reading it ended with %s)",
                                   path.c_str(), strsignal(WTERMSIG(status))));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return makeError(path + ": " + (failure.empty() ? "unreadable" : failure));
    }
    return Status();
}

}  // namespace halyx
