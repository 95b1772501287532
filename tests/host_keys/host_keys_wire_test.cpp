#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host_keys/host_key_ssh_wire.hpp"

namespace halyx {
namespace {

TEST(HostKeyBase64, DecodesKeyFileTextAndRejectsMalformedText) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD\r\nREVG\n", std::string("ABCDEF")},  // line ends as in key files
        {"QUJD  REVG", std::string("ABCDEF")},
        {"QUI", std::nullopt},  // not whole groups
        {"QQ=", std::nullopt},
        {"Q===", std::nullopt},      // too much padding
        {"QQ=A", std::nullopt},      // a digit after the padding
        {"QQ==QUJD", std::nullopt},  // text after the padded group
        {"QU!D", std::nullopt},      // not a base64 digit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeBase64(c.text), c.want) << c.text;
    }
    std::string allBytes;
    for (int i = 0; i < 256; ++i) {
        allBytes.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(decodeBase64(encodeBase64(allBytes)), allBytes);
}

TEST(HostKeyWire, MpintsKeepTheirSignByte) {
    std::string out;
    appendSshMpint(out, std::string("\x00\x80\x01", 3));  // leading zero dropped, then re-added
    appendSshMpint(out, std::string("\x7f", 1));
    appendSshMpint(out, "");
    EXPECT_EQ(out, std::string("\0\0\0\x03\0\x80\x01"
                               "\0\0\0\x01\x7f"
                               "\0\0\0\0",
                               16));

    SshWireReader reader{out};
    EXPECT_EQ(readSshMpint(reader), std::string_view("\x80\x01", 2));
    EXPECT_EQ(readSshMpint(reader), std::string_view("\x7f", 1));
    EXPECT_EQ(readSshMpint(reader), std::string_view());
    EXPECT_FALSE(reader.failed);

    std::string negative("\0\0\0\x01\x80", 5);
    SshWireReader negativeReader{negative};
    EXPECT_FALSE(readSshMpint(negativeReader).has_value());
    EXPECT_TRUE(negativeReader.failed);
}

TEST(HostKeyWire, AReadPastTheEndFailsAndStaysFailed) {
    // A string that claims 9 bytes where 8 are left; the 8 would make two uint32.
    std::string data(
        "\0\0\0\x09"
        "abcdefgh",
        12);
    SshWireReader reader{data};
    EXPECT_FALSE(readSshString(reader).has_value());
    EXPECT_TRUE(reader.failed);
    EXPECT_FALSE(readSshUint32(reader).has_value());
}

}  // namespace
}  // namespace halyx
