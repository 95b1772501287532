// Runs a program as a child process and captures what it prints.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace halyx::test {

// The Python interpreter that runs the outside tests' helper scripts.
inline constexpr char python[] = "/usr/bin/python3";

struct ProcessResult {
    int exitStatus = -1;  // exit status, or -1 when killed by a signal or timed out
    int signal = 0;       // the signal that ended it, 0 when it exited
    bool timedOut = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct ProcessOptions {
    std::vector<std::string> args;           // without the program itself
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;       // removed from the environment
    std::string workingDirectory;            // empty: the current one
    std::string stdinText;                   // written to standard input, then it is closed
    std::string stdinAfter;                  // stdinText waits until standard output holds this
    bool keepStdinOpen = false;              // leave standard input open until the end
    std::chrono::milliseconds timeout{20000};
};

// Runs the program to its end (or kills it with SIGKILL at the timeout).
ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

// The path of the gateway binary under test.
std::string proxyBinary();

// A TCP port on the loopback address that nothing listened on a moment ago.
int freeTcpPort();

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace halyx::test
