#include "startup/host_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host_keys/host_key_ssh_wire.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "startup/host_keys_tools.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::field;
using test::firstLine;
using test::permissionBits;
using test::readFile;
using test::runTool;
using test::runToolOk;
using test::sshKeygenFingerprint;
using test::sshKeygenPublicBlob;
using test::TempDir;
using test::writeFile;

constexpr const char* ed25519File = "ssh_host_ed25519_key.pem";
constexpr const char* rsaFile = "ssh_host_rsa_key.pem";
constexpr const char* ecdsaFile = "ssh_host_ecdsa_key.pem";

// Each test starts from the default settings with an empty key directory,
// UTF-8 prefixes on and the logger's records collected instead of printed.
class HostKeys : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = settings;
        savedUTF8_ = haveUTF8console;
        haveUTF8console = true;
        setLogDestination(LogDestination{});
        setLogObserver([this](std::string_view record) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(record);
        });
    }

    void TearDown() override {
        setLogObserver(nullptr);
        setLogDestination(defaultLogDestination());
        haveUTF8console = savedUTF8_;
        settings = savedSettings_;
    }

    std::vector<std::string> takeRecords() {
        flushLogger();
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    // Loads a key that must load.
    HostKey load(const std::string& name, const std::string& keyType) {
        Result<HostKey> key = loadOrCreateHostKey(path(name), keyType);
        EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().message);
        return key.ok() ? key.value() : HostKey{};
    }

    // The error of a load that must fail.
    std::string loadError(const std::string& name, const std::string& keyType) {
        Result<HostKey> key = loadOrCreateHostKey(path(name), keyType);
        EXPECT_FALSE(key.ok()) << name << " loaded as " << (key.ok() ? key->sshKeyType : "");
        return key.ok() ? "" : key.error().message;
    }

    TempDir dir_;

private:
    Settings savedSettings_;
    bool savedUTF8_ = false;
    std::mutex mutex_;
    std::vector<std::string> records_;
};

// The records' texts after their timestamps, without the line end.
std::vector<std::string> recordTexts(const std::vector<std::string>& records) {
    std::vector<std::string> texts;
    for (const std::string& record : records) {
        // "YYYY/MM/DD HH:MM:SS " is 20 characters.
        std::string text = record.size() > 20 ? record.substr(20) : record;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        texts.push_back(text);
    }
    return texts;
}

TEST_F(HostKeys, NewFilesHoldTheStandardEncodingsWithExactlyTheConfiguredPermissions) {
    struct Case {
        const char* file;
        const char* keyType;
        const char* pemHeader;
        std::vector<const char*> asn1Marks;  // what openssl asn1parse must show
        const char* sshKeyType;
        const char* logText;
    } cases[] = {
        {ed25519File,
         "ed25519",
         "-----BEGIN PRIVATE KEY-----",  // PKCS #8
         {":ED25519", "OCTET STRING"},
         "ssh-ed25519",
         "New ED25519 host key (256-bit)"},
        {rsaFile,
         "rsa",
         "-----BEGIN RSA PRIVATE KEY-----",  // PKCS #1
         {"INTEGER           :00", "INTEGER           :010001"},
         "ssh-rsa",
         "New RSA host key (2048-bit)"},
        {ecdsaFile,
         "ecdsa",
         "-----BEGIN EC PRIVATE KEY-----",  // SEC 1
         {"INTEGER           :01", "cont [ 0 ]", ":prime256v1", "cont [ 1 ]"},
         "ecdsa-sha2-nistp256",
         "New ECDSA host key (256-bit)"},
    };
    mode_t savedUmask = umask(077);
    for (uint32_t permission : {0600u, 0640u}) {
        settings.certPerm = permission;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.keyType) + " with " + std::to_string(permission));
            ::unlink(path(c.file).c_str());
            HostKey key = load(c.file, c.keyType);
            EXPECT_EQ(key.sshKeyType, c.sshKeyType);
            EXPECT_EQ(permissionBits(path(c.file)), permission);

            std::string pem = readFile(path(c.file));
            EXPECT_EQ(firstLine(pem), c.pemHeader);
            runToolOk("openssl", {"pkey", "-in", path(c.file), "-noout"});
            std::string asn1 = runToolOk("openssl", {"asn1parse", "-in", path(c.file)});
            for (const char* mark : c.asn1Marks) {
                EXPECT_NE(asn1.find(mark), std::string::npos) << mark << " in\n" << asn1;
            }
            EXPECT_EQ(recordTexts(takeRecords()),
                      std::vector<std::string>{"🔑 " + std::string(c.logText) + " generated at " +
                                               path(c.file)});
        }
    }
    umask(savedUmask);
}

TEST_F(HostKeys, NewKeysHaveTheConfiguredSizes) {
    struct Case {
        const char* keyType;
        uint32_t rsaBits, ecdsaBits;
        int wantBits;
        const char* sshKeyType;
        const char* opensslSize;  // in the first line of openssl pkey -text
    } cases[] = {
        {"rsa", 4096, 256, 4096, "ssh-rsa", "(4096 bit"},
        {"rsa", 1024, 256, 1024, "ssh-rsa", "(1024 bit"},
        {"ecdsa", 2048, 384, 384, "ecdsa-sha2-nistp384", "(384 bit)"},
        {"ecdsa", 2048, 521, 521, "ecdsa-sha2-nistp521", "(521 bit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sshKeyType + std::to_string(c.wantBits));
        settings.certRSABits = c.rsaBits;
        settings.certECDSABits = c.ecdsaBits;
        std::string name = std::string(c.keyType) + std::to_string(c.wantBits) + ".pem";
        HostKey key = load(name, c.keyType);
        EXPECT_EQ(key.sshKeyType, c.sshKeyType);
        EXPECT_EQ(key.bits, c.wantBits);
        std::string text = runToolOk("openssl", {"pkey", "-in", path(name), "-noout", "-text"});
        EXPECT_NE(firstLine(text).find(c.opensslSize), std::string::npos) << firstLine(text);
        std::vector<std::string> texts = recordTexts(takeRecords());
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("(" + std::to_string(c.wantBits) + "-bit)"), std::string::npos)
            << texts[0];
    }
}

TEST_F(HostKeys, AnExistingFileIsReadAgainAndNotReplaced) {
    HostKey first[] = {load(ed25519File, "ed25519"), load(rsaFile, "rsa"),
                       load(ecdsaFile, "ecdsa")};
    std::string before[] = {readFile(path(ed25519File)), readFile(path(rsaFile)),
                            readFile(path(ecdsaFile))};
    EXPECT_EQ(takeRecords().size(), 3u);

    // A different size setting does not touch the existing RSA key.
    settings.certRSABits = 4096;
    HostKey second[] = {load(ed25519File, "ed25519"), load(rsaFile, "rsa"),
                        load(ecdsaFile, "ecdsa")};
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(second[1].bits, 2048);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i].fingerprint, first[i].fingerprint);
        EXPECT_EQ(second[i].sshKeyType, first[i].sshKeyType);
    }
    EXPECT_EQ(readFile(path(ed25519File)), before[0]);
    EXPECT_EQ(readFile(path(rsaFile)), before[1]);
    EXPECT_EQ(readFile(path(ecdsaFile)), before[2]);
}

TEST_F(HostKeys, AFileIsServedAsTheKeyItHoldsWhateverItsName) {
    runToolOk("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                          "-out", path(ed25519File)});
    runToolOk("openssl", {"genpkey", "-algorithm", "ED25519", "-out", path(ecdsaFile)});
    std::string before = readFile(path(ed25519File));

    HostKey rsaInEd25519File = load(ed25519File, "ed25519");
    EXPECT_EQ(rsaInEd25519File.sshKeyType, "ssh-rsa");
    EXPECT_EQ(rsaInEd25519File.fingerprint, sshKeygenFingerprint(path(ed25519File)));
    HostKey ed25519InEcdsaFile = load(ecdsaFile, "ecdsa");
    EXPECT_EQ(ed25519InEcdsaFile.sshKeyType, "ssh-ed25519");
    EXPECT_EQ(readFile(path(ed25519File)), before);
    EXPECT_TRUE(takeRecords().empty());
}

// The key the gateway hands to libssh is the key of the file: ssh-keygen reads
// the same public key out of both.
TEST_F(HostKeys, TheLibsshTextHoldsTheFilesKey) {
    struct Case {
        const char* file;
        const char* keyType;
        const char* libsshHeader;
    } cases[] = {
        {ed25519File, "ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {rsaFile, "rsa", "-----BEGIN RSA PRIVATE KEY-----"},
        {ecdsaFile, "ecdsa", "-----BEGIN EC PRIVATE KEY-----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyType);
        HostKey key = load(c.file, c.keyType);
        EXPECT_EQ(firstLine(key.libsshPrivateKey), c.libsshHeader);
        std::string libsshFile = path(std::string("libssh-") + c.keyType);
        writeFile(libsshFile, key.libsshPrivateKey);
        std::string blob = sshKeygenPublicBlob(libsshFile);
        EXPECT_EQ(blob, key.publicKeyBlob);
        EXPECT_EQ(sshKeygenFingerprint(libsshFile), key.fingerprint);
        // And the text reads back as the same key.
        EXPECT_EQ(load(std::string("libssh-") + c.keyType, "ed25519").fingerprint, key.fingerprint);
    }
    // OpenSSL's own view of the Ed25519 file: the public key is the last 32
    // bytes of its DER form, and the blob's last 32 bytes.
    std::string der =
        runToolOk("openssl", {"pkey", "-in", path(ed25519File), "-pubout", "-outform", "DER"});
    HostKey key = load(ed25519File, "ed25519");
    ASSERT_GE(der.size(), 32u);
    ASSERT_GE(key.publicKeyBlob.size(), 32u);
    EXPECT_EQ(der.substr(der.size() - 32), key.publicKeyBlob.substr(key.publicKeyBlob.size() - 32));
}

TEST_F(HostKeys, KeysWrittenByOtherToolsAreRead) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> args;  // "F" stands for the key file
        const char* sshKeyType;
    } cases[] = {
        {"openssh-ed25519",
         "ssh-keygen",
         {"-q", "-t", "ed25519", "-N", "", "-f", "F"},
         "ssh-ed25519"},
        {"openssh-rsa",
         "ssh-keygen",
         {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", "F"},
         "ssh-rsa"},
        {"openssh-ecdsa",
         "ssh-keygen",
         {"-q", "-t", "ecdsa", "-b", "521", "-N", "", "-f", "F"},
         "ecdsa-sha2-nistp521"},
        {"pem-ed25519",
         "ssh-keygen",
         {"-q", "-t", "ed25519", "-m", "PEM", "-N", "", "-f", "F"},
         "ssh-ed25519"},
        {"pem-rsa",
         "ssh-keygen",
         {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", "F"},
         "ssh-rsa"},
        {"pem-ecdsa",
         "ssh-keygen",
         {"-q", "-t", "ecdsa", "-b", "384", "-m", "PEM", "-N", "", "-f", "F"},
         "ecdsa-sha2-nistp384"},
        {"pkcs8-rsa",
         "ssh-keygen",
         {"-q", "-t", "rsa", "-b", "2048", "-m", "PKCS8", "-N", "", "-f", "F"},
         "ssh-rsa"},
        {"pkcs8-ecdsa",
         "openssl",
         {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "F"},
         "ecdsa-sha2-nistp256"},
        {"sec1-compressed-point",
         "openssl",
         {"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-conv_form", "compressed", "-out",
          "F"},
         "ecdsa-sha2-nistp384"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(c.name);
        for (std::string& arg : c.args) {
            if (arg == "F") {
                arg = file;
            }
        }
        runToolOk(c.program, c.args);
        HostKey key = load(c.name, "ed25519");
        EXPECT_EQ(key.sshKeyType, c.sshKeyType);
        EXPECT_EQ(key.publicKeyBlob, sshKeygenPublicBlob(file));
        EXPECT_EQ(key.fingerprint, sshKeygenFingerprint(file));
    }
    EXPECT_TRUE(takeRecords().empty());
}

// Base64 in lines of at most `width` characters, each ended by a line feed.
std::string base64Lines(const std::string& bytes, size_t width) {
    std::string base64 = encodeBase64(bytes);
    std::string lines;
    for (size_t at = 0; at < base64.size(); at += width) {
        lines += base64.substr(at, width) + "\n";
    }
    return lines;
}

// The PEM text with one byte of its DER contents changed.
std::string withDamagedDER(const std::string& pem, size_t offset) {
    std::string header = firstLine(pem);
    size_t bodyStart = header.size() + 1;
    size_t bodyEnd = pem.find("-----END");
    std::string der = decodeBase64(pem.substr(bodyStart, bodyEnd - bodyStart)).value_or("");
    if (offset < der.size()) {
        der[offset] = static_cast<char>(der[offset] ^ 0x5a);
    }
    return header + "\n" + base64Lines(der, 64) + pem.substr(bodyEnd);
}

TEST_F(HostKeys, UnusableFilesAreParseErrorsAndStayAsTheyAre) {
    std::string source = path("source.pem");
    runToolOk("openssl",
              {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", source});
    std::string rsaPEM = runToolOk("openssl", {"pkey", "-in", source, "-traditional"});  // PKCS #1
    ASSERT_EQ(firstLine(rsaPEM), "-----BEGIN RSA PRIVATE KEY-----");

    struct Case {
        const char* name;
        std::vector<std::string> makeWithOpenSSL;  // or empty: contents below
        std::string contents;
        const char* wantCause;  // a part of the text after "failed to parse private key: "
    } cases[] = {
        {"garbage", {}, "this is not a key\n", "No supported data to decode"},
        {"empty", {}, "", "No supported data to decode"},
        {"truncated", {}, rsaPEM.substr(0, rsaPEM.size() / 2), "No supported data to decode"},
        // Offset 400 lies inside the private exponent: the DER still parses.
        {"damaged-numbers", {}, withDamagedDER(rsaPEM, 400), "key check failed"},
        {"public-only",
         {"pkey", "-in", source, "-pubout", "-out", "F"},
         "",
         "No supported data to decode"},
        {"pkcs8-passphrase",
         {"genpkey", "-algorithm", "ED25519", "-aes256", "-pass", "pass:x", "-out", "F"},
         "",
         "protected by a passphrase"},
        {"pkcs1-passphrase",
         {"rsa", "-in", source, "-traditional", "-aes256", "-passout", "pass:x", "-out", "F"},
         "",
         "protected by a passphrase"},
        {"ed448",
         {"genpkey", "-algorithm", "ED448", "-out", "F"},
         "",
         "unsupported key algorithm ED448"},
        {"secp256k1",
         {"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", "F"},
         "",
         "unsupported elliptic curve secp256k1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(c.name);
        if (c.makeWithOpenSSL.empty()) {
            writeFile(file, c.contents);
        } else {
            for (std::string& arg : c.makeWithOpenSSL) {
                if (arg == "F") {
                    arg = file;
                }
            }
            runToolOk("openssl", c.makeWithOpenSSL);
        }
        std::string before = readFile(file);
        std::string error = loadError(c.name, "rsa");
        EXPECT_EQ(error.rfind("failed to parse private key: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.wantCause), std::string::npos) << error;
        EXPECT_EQ(readFile(file), before);
    }
    EXPECT_TRUE(takeRecords().empty());
}

// An OpenSSH container as ssh-keygen writes it, altered in its decoded bytes.
TEST_F(HostKeys, DamagedOrProtectedOpenSSHKeysAreParseErrors) {
    std::string plain = path("plain");
    runToolOk("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", plain});
    std::string protectedKey = path("protected");
    runToolOk("ssh-keygen", {"-q", "-t", "ed25519", "-N", "secret", "-f", protectedKey});

    std::string text = readFile(plain);
    size_t bodyStart = text.find('\n') + 1;
    size_t bodyEnd = text.find("-----END");
    std::string bytes = decodeBase64(text.substr(bodyStart, bodyEnd - bodyStart)).value_or("");
    auto rearmored = [&](std::string changed) {
        return text.substr(0, bodyStart) + base64Lines(changed, 70) + text.substr(bodyEnd);
    };
    // The private section starts after the public blob (51 bytes for
    // Ed25519) and its length; its first 8 bytes are the check numbers.
    size_t sectionStart = 15 + 8 + 8 + 4 + 4 + 4 + 51 + 4;
    std::string badCheck = bytes;
    badCheck[sectionStart] ^= 1;
    std::string badPadding = bytes;
    badPadding.back() ^= 0x40;
    std::string badMagic = bytes;
    badMagic[3] = 'X';

    struct Case {
        const char* name;
        std::string contents;
        const char* wantCause;
    } cases[] = {
        {"passphrase", readFile(protectedKey), "protected by a passphrase"},
        {"check-numbers", rearmored(badCheck), "check numbers differ"},
        {"padding", rearmored(badPadding), "malformed end of the private section"},
        {"magic", rearmored(badMagic), "not openssh-key-v1"},
        {"cut", rearmored(bytes.substr(0, bytes.size() - 20)), "damaged"},
        {"no-end-line", text.substr(0, bodyEnd), "no end line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), c.contents);
        std::string error = loadError(c.name, "ed25519");
        EXPECT_EQ(error.rfind("failed to parse private key: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.wantCause), std::string::npos) << error;
    }
}

TEST_F(HostKeys, AMissingDirectoryIsAWriteErrorWithTheSystemsReason) {
    std::string keyPath = path("missing/") + ed25519File;
    EXPECT_EQ(loadError("missing/" + std::string(ed25519File), "ed25519"),
              "failed to write new key: open " + keyPath + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(HostKeys, ARelativePathIsMadeAbsoluteForTheFileAndTheLogLine) {
    std::string savedCwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    Result<HostKey> key = loadOrCreateHostKey(std::string("./sub/../") + ed25519File, "ed25519");
    ASSERT_EQ(chdir(savedCwd.c_str()), 0);
    ASSERT_TRUE(key.ok()) << key.error().message;
    std::string absolute = std::filesystem::canonical(dir_.path()).string() + "/" + ed25519File;
    EXPECT_TRUE(std::filesystem::exists(absolute));
    EXPECT_EQ(
        recordTexts(takeRecords()),
        std::vector<std::string>{"🔑 New ED25519 host key (256-bit) generated at " + absolute});
}

// The load as an unprivileged user, run in a child process when the tests run
// as root (root reads every file). Returns the error text.
std::string loadErrorAsUnprivilegedUser(const std::string& keyPath) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        Result<HostKey> key = loadOrCreateHostKey(keyPath, "rsa");
        std::string message = key.ok() ? "loaded" : key.error().message;
        ssize_t ignored = write(pipeFds[1], message.data(), message.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    std::string message;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        message.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return message;
}

TEST_F(HostKeys, AFileThatCannotBeReadIsAReadErrorAndIsNotReplaced) {
    std::string keyPath = path(rsaFile);
    runToolOk("openssl", {"genpkey", "-algorithm", "ED25519", "-out", keyPath});
    std::string before = readFile(keyPath);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(keyPath.c_str(), 0000), 0);
    EXPECT_EQ(loadErrorAsUnprivilegedUser(keyPath),
              "failed to read key: open " + keyPath + ": Permission denied");
    ASSERT_EQ(chmod(keyPath.c_str(), 0600), 0);
    EXPECT_EQ(readFile(keyPath), before);

    std::filesystem::create_directory(path("a-directory"));
    EXPECT_EQ(loadError("a-directory", "rsa"),
              "failed to read key: read " + path("a-directory") + ": Is a directory");
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(HostKeys, GenerationErrorsLeaveNoFile) {
    struct Case {
        const char* keyType;
        uint32_t rsaBits, ecdsaBits;
        const char* want;
    } cases[] = {
        {"dsa", 2048, 256, "unsupported key type dsa"},
        {"ecdsa", 2048, 300, "unsupported ECDSA curve size: 300"},
        {"rsa", 100, 256, "failed to generate rsa key: key size too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        settings.certRSABits = c.rsaBits;
        settings.certECDSABits = c.ecdsaBits;
        EXPECT_EQ(loadError("new.pem", c.keyType), c.want);
        EXPECT_FALSE(std::filesystem::exists(path("new.pem")));
    }
    EXPECT_TRUE(takeRecords().empty());
}

TEST(HostKeyPath, JoinsTheCertificateDirectory) {
    EXPECT_EQ(hostKeyPath("", ed25519File), ed25519File);
    EXPECT_EQ(hostKeyPath("keys", rsaFile), std::string("keys/") + rsaFile);
    EXPECT_EQ(hostKeyPath("/etc/halyx/", ecdsaFile), std::string("/etc/halyx/") + ecdsaFile);
}

}  // namespace
}  // namespace halyx
