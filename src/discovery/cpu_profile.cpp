#include "discovery/cpu_profile.hpp"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/unique_fd.hpp"

namespace halyx {

namespace {

std::mutex& profileMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string temporaryDirectory() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace

Result<std::string> takeCpuProfile(std::chrono::seconds duration) {
    std::unique_lock lock(profileMutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        return makeError("a CPU profile is being taken already");
    }
    std::string path = temporaryDirectory() + "/halyx-cpu-profile-XXXXXX";
    UniqueFd file(mkstemp(path.data()));
    if (!file.valid()) {
        return errnoError("creating the profile file", errno);
    }
    if (ProfilerStart(path.c_str()) == 0) {
        unlink(path.c_str());
        return makeError("the CPU profiler could not start");
    }
    std::this_thread::sleep_for(duration);
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::string profile(std::istreambuf_iterator<char>(in), {});
    unlink(path.c_str());
    if (profile.empty()) {
        return makeError("the CPU profiler wrote nothing");
    }
    return profile;
}

}  // namespace halyx
