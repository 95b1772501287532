// The list file format: what each kind of line yields, and how a file fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/ip_list_file.hpp"
#include "access/network_texts.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::networkTexts;
using test::TempDir;
using test::writeFile;

struct GoodFile {
    const char* name;
    std::string content;
    std::vector<std::string> networks;
};

TEST(IpListFile, GoodFilesYieldTheirNetworksInLineOrder) {
    const std::vector<GoodFile> cases = {
        {"comments and blanks only", "# office\n\n   \n\t# indented\n", {}},
        {"empty file", "", {}},
        {"host bits cleared", "192.168.1.77/24\n", {"192.168.1.0/24"}},
        {"bare IPv4 address", "10.0.0.5\n", {"10.0.0.5/32"}},
        {"bare IPv6 address", "2001:db8::1\n", {"2001:db8::1/128"}},
        {"mapped IPv4 address counts as IPv4", "::ffff:10.0.0.5\n", {"10.0.0.5/32"}},
        {"mapped IPv4 network", "::ffff:10.1.2.3/112\n", {"10.1.0.0/16"}},
        {"IPv6 host bits cleared", "2001:db8:ff::1/32\n", {"2001:db8::/32"}},
        {"upper-case IPv6, first of two equal zero runs compressed",
         "2001:DB8:0:0:1:0:0:1/128\n",
         {"2001:db8::1:0:0:1/128"}},
        {"one zero group stays", "1:2:3:4:5:6:7:0\n", {"1:2:3:4:5:6:7:0/128"}},
        {"embedded dotted quad shown in hex", "::1.2.3.4\n", {"::102:304/128"}},
        {"catch-alls", "0.0.0.0/0\n::/0\n", {"0.0.0.0/0", "::/0"}},
        {"CR LF ends and surrounding blanks",
         "  10.0.0.0/8 \r\n\t172.16.0.0/12\r\n",
         {"10.0.0.0/8", "172.16.0.0/12"}},
        {"last line without a line end", "10.0.0.1\n10.0.0.2", {"10.0.0.1/32", "10.0.0.2/32"}},
        {"duplicates and overlaps stay",
         "10.0.0.0/8\n10.1.0.0/16\n10.0.0.0/8\n",
         {"10.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8"}},
        {"decimal prefix with a leading zero", "10.0.0.0/08\n", {"10.0.0.0/8"}},
    };
    TempDir dir;
    for (const GoodFile& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("list.txt");
        writeFile(path, c.content);
        Result<std::vector<Network>> read = parseIPListFile(path);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(networkTexts(*read), c.networks);
    }
}

struct BadFile {
    std::string content;
    std::string quoted;  // the trimmed line as the message quotes it
    int line;
};

TEST(IpListFile, TheFirstBadLineFailsTheFileWithItsNumberAndPath) {
    const std::vector<BadFile> cases = {
        {"# a\n# b\n\n# d\n10.0.0.0/33\n", "10.0.0.0/33", 5},
        {"10.0.0.1 # office\n", "10.0.0.1 # office", 1},
        {"010.0.0.1\n", "010.0.0.1", 1},
        {"fe80::1%eth0\n", "fe80::1%eth0", 1},
        {"2001:db8::/129\n", "2001:db8::/129", 1},
        {"10.0.0.0/\n", "10.0.0.0/", 1},
        {"/8\n", "/8", 1},
        {"10.0.0/8\n", "10.0.0/8", 1},
        {"256.0.0.1\n", "256.0.0.1", 1},
        {"10.0.0.0/-1\n", "10.0.0.0/-1", 1},
        {"10.0.0.0/+8\n", "10.0.0.0/+8", 1},
        {"10.0.0.0/8/8\n", "10.0.0.0/8/8", 1},
        {"10.0.0.1:22\n", "10.0.0.1:22", 1},
        {"[::1]\n", "[::1]", 1},
        {"::ffff:1.2.3.04\n", "::ffff:1.2.3.04", 1},
        {"gateway.example\n", "gateway.example", 1},
        {"10.0.0.0 /8\n", "10.0.0.0 /8", 1},
        {"10.0.0.1\r\n  \r\n bad entry \r\n10.0.0.2\r\n", "bad entry", 3},
        // A NUL byte (a UTF-16 file has many) is quoted with the rest of its line.
        {std::string("10.0\0.0.1\n", 10), std::string("10.0\0.0.1", 9), 1},
        {std::string("2001:db8::1\0junk\n", 17), std::string("2001:db8::1\0junk", 16), 1},
        // Reading stops at the first bad line: a later over-long line is never reached.
        {"nonsense\n" + std::string(70000, '#') + "\n", "nonsense", 1},
    };
    TempDir dir;
    std::string path = dir.file("list.txt");
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.quoted);
        writeFile(path, c.content);
        Result<std::vector<Network>> read = parseIPListFile(path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, "BAD IP OR CIDR BLOCK \"" + c.quoted + "\" ON LINE " +
                                            std::to_string(c.line) + " [" + path + "]");
    }
}

TEST(IpListFile, OpenAndReadErrorsNameThePath) {
    TempDir dir;
    std::string missing = dir.file("missing.txt");
    Result<std::vector<Network>> notThere = parseIPListFile(missing);
    ASSERT_FALSE(notThere.ok());
    EXPECT_EQ(notThere.error().message, "open " + missing + ": No such file or directory");

    Result<std::vector<Network>> directory = parseIPListFile(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message, dir.path() + ": Is a directory");
}

TEST(IpListFile, ALineMayHold65536BytesWithItsLineEnd) {
    TempDir dir;
    std::string path = dir.file("list.txt");
    // A comment of 65,535 bytes and its LF: exactly at the bound.
    std::string longest = "#" + std::string(65534, 'x');
    writeFile(path, "10.0.0.1\n" + longest + "\n10.0.0.2\n");
    Result<std::vector<Network>> atBound = parseIPListFile(path);
    ASSERT_TRUE(atBound.ok()) << atBound.error().message;
    EXPECT_EQ(networkTexts(*atBound), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));

    // The same as a last line without a line end may have one byte more.
    writeFile(path, "10.0.0.1\n" + longest + "x");
    EXPECT_TRUE(parseIPListFile(path).ok());

    // One byte more fails the whole file, entries before it included.
    for (const std::string& tooLong :
         {longest + "x\n10.0.0.2\n", longest + "\r\n10.0.0.2\n", longest + "xx"}) {
        writeFile(path, "10.0.0.1\n" + tooLong);
        Result<std::vector<Network>> over = parseIPListFile(path);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().message.rfind(path + ": ", 0), 0u) << over.error().message;
        EXPECT_NE(over.error().message.find("line 2"), std::string::npos) << over.error().message;
    }
}

}  // namespace
}  // namespace halyx
