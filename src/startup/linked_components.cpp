#include "startup/linked_components.hpp"

#include <gperftools/tcmalloc.h>
#include <httplib.h>
#include <lmdb.h>
#include <lzlib.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>

#include "common/text_format.hpp"
#include "gateway/ssh/libssh_version.hpp"

namespace halyx {

namespace {

// Library versions are release numbers; shown like our own, with a "v".
std::string releaseVersion(std::string_view number) {
    return "v" + std::string(number);
}

// libssh reports "0.10.6/openssl/zlib": the number, then its build variant.
std::string libsshVersion() {
    std::string reported = libsshVersionReport();
    return releaseVersion(reported.substr(0, reported.find('/')));
}

std::string lmdbVersion() {
    int major = 0, minor = 0, patch = 0;
    mdb_version(&major, &minor, &patch);
    return releaseVersion(strFormat("%d.%d.%d", major, minor, patch));
}

}  // namespace

std::vector<ModuleFacts> linkedComponents() {
    return {
        {"gitlab.com/libssh/libssh-mirror", libsshVersion(), true},
        {"github.com/openssl/openssl", releaseVersion(OpenSSL_version(OPENSSL_VERSION_STRING)),
         true},
        {"github.com/madler/zlib", releaseVersion(zlibVersion()), true},
        {"github.com/tukaani-project/xz", releaseVersion(lzma_version_string()), true},
        {"github.com/facebook/zstd", releaseVersion(ZSTD_versionString()), true},
        {"nongnu.org/lzip/lzlib", releaseVersion(LZ_version()), true},
        {"git.openldap.org/openldap/openldap/libraries/liblmdb", lmdbVersion(), true},
        {"github.com/yhirose/cpp-httplib", releaseVersion(CPPHTTPLIB_VERSION), true},
        {"github.com/troglobit/mdnsd", releaseVersion(HALYX_MDNSD_VERSION), true},
        // The profiler's version, from the headers of its package (only the
        // profiler is linked, not the allocator these macros belong to).
        {"github.com/gperftools/gperftools",
         releaseVersion(strFormat("%d.%d", TC_VERSION_MAJOR, TC_VERSION_MINOR)), true},
    };
}

}  // namespace halyx
