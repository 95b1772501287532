#include "gateway/ssh/ssh_server.hpp"

#include <cerrno>
#include <cstring>

#include "gateway/ssh/host_key_libssh.hpp"
#include "gateway/ssh/libssh_handles.hpp"
#include "gateway/ssh/request_name_capture.hpp"

namespace halyx {

namespace {

Status setBindOption(ssh_bind bind, ssh_bind_options_e option, const void* value,
                     const char* what) {
    if (ssh_bind_options_set(bind, option, value) != SSH_OK) {
        return makeError(std::string("cannot set ") + what + ": " + ssh_get_error(bind));
    }
    return {};
}

Status configure(ssh_bind bind, const std::vector<HostKey>& hostKeys) {
    bool processConfig = false;
    Status set = setBindOption(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig,
                               "the SSH server configuration");
    int verbosity = SSH_LOG_NOLOG;
    if (set) {
        set = setBindOption(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity, "the SSH log level");
    }
    if (set) {
        set = setBindOption(bind, SSH_BIND_OPTIONS_CIPHERS_C_S, offeredCiphers, "the ciphers");
    }
    if (set) {
        set = setBindOption(bind, SSH_BIND_OPTIONS_CIPHERS_S_C, offeredCiphers, "the ciphers");
    }
    if (!set) {
        return set;
    }
    for (const HostKey& hostKey : hostKeys) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_base64(hostKey.libsshPrivateKey.c_str(), nullptr, nullptr,
                                          nullptr, &key) != SSH_OK) {
            return makeError("cannot load host key " + hostKey.sshKeyType);
        }
        // The bind keeps the key and frees it with itself.
        if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
            ssh_key_free(key);
            return makeError("cannot use host key " + hostKey.sshKeyType);
        }
    }
    return {};
}

}  // namespace

Status checkHostKeyImports(const HostKey& hostKey) {
    Result<SshKeyPtr> imported = importHostKey(hostKey);
    if (!imported) {
        return imported.error();
    }
    return {};
}

SshServer::Libssh::~Libssh() {
    if (bind != nullptr) {
        ssh_bind_free(bind);
    }
}

Result<std::unique_ptr<SshServer>> SshServer::create(const std::vector<HostKey>& hostKeys) {
    // Made with the server, before any connection, and kept for the process.
    if (captureSwitchFd() < 0) {
        return makeError(std::string("cannot create SSH server: ") + std::strerror(errno));
    }
    auto libssh = std::make_unique<Libssh>();
    libssh->bind = ssh_bind_new();
    if (libssh->bind == nullptr) {
        return makeError("cannot create SSH server");
    }
    Status configured = configure(libssh->bind, hostKeys);
    if (!configured) {
        return configured.error();
    }
    return std::unique_ptr<SshServer>(new SshServer(std::move(libssh)));
}

SshServer::SshServer(std::unique_ptr<Libssh> libssh) : libssh_(std::move(libssh)) {}

SshServer::~SshServer() = default;

}  // namespace halyx
