// Facts about this build, captured by the build system from the source tree
// (cmake/build_info.cmake writes the definition at every build).
#pragma once

namespace halyx {

struct BuildInfo {
    const char* modulePath;       // the program's own module path
    const char* version;          // "v0.1.0", "v0.1.0-3-gabcdef1", may end in "+dirty"
    const char* commitTime;       // RFC 3339, empty when unknown
    const char* commitId;         // full commit identifier, empty when unknown
    bool dirtyTree;               // the tree had uncommitted changes
    const char* compilerName;     // with its variant, e.g. "g++ (GNU)"
    const char* compilerVersion;  // as the compiler reports it, e.g. "12.2.0"
    const char* osName;           // "linux"
    const char* archName;         // "amd64", "arm64", ...
};

extern const BuildInfo buildInfo;

}  // namespace halyx
