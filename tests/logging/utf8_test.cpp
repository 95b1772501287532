#include "logging/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process_runner.hpp"

namespace halyx {
namespace {

Utf8Environment terminalWith(std::string lang, std::string term = "") {
    Utf8Environment env;
    env.stdoutIsTerminal = true;
    env.lang = std::move(lang);
    env.term = std::move(term);
    return env;
}

TEST(Utf8Detection, RulesInOrder) {
    struct Case {
        const char* what;
        Utf8Environment env;
        bool want;
    } cases[] = {
        {"forced on, output redirected",
         [] {
             Utf8Environment e;
             e.forceUtf8 = "1";
             return e;
         }(),
         true},
        {"force needs exactly 1",
         [] {
             Utf8Environment e = terminalWith("C");
             e.forceUtf8 = "yes";
             return e;
         }(),
         false},
        {"forced on beats forced off",
         [] {
             Utf8Environment e;
             e.forceUtf8 = "1";
             e.forceNoUtf8 = "1";
             return e;
         }(),
         true},
        {"forced off beats a UTF-8 locale",
         [] {
             Utf8Environment e = terminalWith("en_US.UTF-8");
             e.forceNoUtf8 = "1";
             return e;
         }(),
         false},
        {"forced off needs exactly 1",
         [] {
             Utf8Environment e = terminalWith("en_US.UTF-8");
             e.forceNoUtf8 = "true";
             return e;
         }(),
         true},
        {"redirected output with a UTF-8 locale",
         [] {
             Utf8Environment e = terminalWith("en_US.UTF-8");
             e.stdoutIsTerminal = false;
             return e;
         }(),
         false},
        {"LANG en_US.UTF-8", terminalWith("en_US.UTF-8"), true},
        {"TERM xterm alone", terminalWith("", "xterm"), false},
        {"no locale at all", terminalWith(""), false},
        {"utf8 without dash", terminalWith("de_DE.utf8"), true},
        {"UTF_8", terminalWith("C.UTF_8"), true},
        {"two characters between", terminalWith("utf--8"), false},
        {"UTF-16", terminalWith("en_US.UTF-16"), false},
        {"a TERM naming UTF-8", terminalWith("C", "xterm-utf8"), true},
        {"LC_ALL decides when LANG does not",
         [] {
             Utf8Environment e = terminalWith("C");
             e.lcAll = "en_GB.UTF-8";
             return e;
         }(),
         true},
        {"LC_CTYPE",
         [] {
             Utf8Environment e = terminalWith("");
             e.lcCtype = "UTF-8";
             return e;
         }(),
         true},
        {"code page 65001 before the locale",
         [] {
             Utf8Environment e = terminalWith("C");
             e.codePageIsUtf8 = [] { return true; };
             return e;
         }(),
         true},
        {"another code page leaves it to the locale",
         [] {
             Utf8Environment e = terminalWith("en_US.UTF-8");
             e.codePageIsUtf8 = [] { return false; };
             return e;
         }(),
         true},
        {"console probe as the last rule",
         [] {
             Utf8Environment e = terminalWith("C");
             e.consoleProbe = [] { return true; };
             return e;
         }(),
         true},
        {"console probe that fails",
         [] {
             Utf8Environment e = terminalWith("C");
             e.consoleProbe = [] { return false; };
             return e;
         }(),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detectUtf8(c.env), c.want) << c.what;
    }
}

TEST(Utf8Detection, WindowsChecksRunOnlyWhenEarlierRulesDoNotDecide) {
    int codePageCalls = 0;
    int probeCalls = 0;
    Utf8Environment env = terminalWith("en_US.UTF-8");
    env.codePageIsUtf8 = [&] {
        ++codePageCalls;
        return false;
    };
    env.consoleProbe = [&] {
        ++probeCalls;
        return true;
    };
    EXPECT_TRUE(detectUtf8(env));
    EXPECT_EQ(codePageCalls, 1);
    EXPECT_EQ(probeCalls, 0);  // the locale decided; nothing was drawn

    env.stdoutIsTerminal = false;
    EXPECT_FALSE(detectUtf8(env));
    EXPECT_EQ(codePageCalls, 1);
    EXPECT_EQ(probeCalls, 0);
}

TEST(Utf8Detection, ReadsTheEnvironmentAndTheTerminal) {
    setenv("PROXY_FORCE_UTF8", "1", 1);
    setenv("PROXY_FORCE_NO_UTF8", "0", 1);
    setenv("LC_ALL", "a", 1);
    setenv("LC_CTYPE", "b", 1);
    setenv("LANG", "c", 1);
    setenv("TERM", "d", 1);
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    int subsidiary = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(subsidiary, 0);
    int savedStdout = dup(STDOUT_FILENO);
    dup2(subsidiary, STDOUT_FILENO);
    Utf8Environment onTerminal = currentUtf8Environment();
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(subsidiary);
    close(terminal);

    EXPECT_EQ(onTerminal.forceUtf8, "1");
    EXPECT_EQ(onTerminal.forceNoUtf8, "0");
    EXPECT_EQ(onTerminal.lcAll, "a");
    EXPECT_EQ(onTerminal.lcCtype, "b");
    EXPECT_EQ(onTerminal.lang, "c");
    EXPECT_EQ(onTerminal.term, "d");
    EXPECT_TRUE(onTerminal.stdoutIsTerminal);
    EXPECT_FALSE(onTerminal.codePageIsUtf8);
    EXPECT_FALSE(onTerminal.consoleProbe);

    unsetenv("LANG");
    int file = open("/dev/null", O_WRONLY);
    savedStdout = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    Utf8Environment redirected = currentUtf8Environment();
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(file);
    EXPECT_FALSE(redirected.stdoutIsTerminal);
    EXPECT_EQ(redirected.lang, "");
}

TEST(Utf8Detection, AtProcessStart) {
    const std::string probe = std::string(HALYX_TEST_TOOLS_DIR) + "/logging_probe";
    struct Case {
        std::map<std::string, std::string> env;
        bool on;
    } cases[] = {
        {{{"PROXY_FORCE_UTF8", "1"}}, true},
        {{{"PROXY_FORCE_UTF8", "yes"}, {"LANG", "en_US.UTF-8"}}, false},
        {{{"LANG", "en_US.UTF-8"}, {"TERM", "xterm-utf8"}}, false},
    };
    for (const Case& c : cases) {
        test::ProcessOptions options;
        options.args = {"utf8"};
        options.env = c.env;
        options.unsetEnv = {"PROXY_FORCE_UTF8", "PROXY_FORCE_NO_UTF8", "LC_ALL", "LC_CTYPE"};
        test::ProcessResult result = test::runProcess(probe, options);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        if (c.on) {
            EXPECT_EQ(result.out, "utf8=on prefix=[\U0001F525 ]\n");
            EXPECT_NE(result.err.find(" \u274C ERROR: Invalid --compress-algo: bogus\n"),
                      std::string::npos)
                << result.err;
        } else {
            // Every prefix is empty: the record's text begins with the word.
            EXPECT_EQ(result.out, "utf8=off prefix=[]\n");
            EXPECT_EQ(result.err.substr(19), " ERROR: Invalid --compress-algo: bogus\n");
        }
    }
}

TEST(MessagePrefixes, EachIsItsCharacterAndABlank) {
    struct Case {
        std::string_view (*prefix)();
        const char* name;
        const char* bytes;
    } cases[] = {
        {errorPrefix, "error", "\xE2\x9D\x8C "},
        {warnPrefix, "warn", "\xF0\x9F\x94\xA5 "},
        {alertPrefix, "alert", "\xF0\x9F\x9A\xA8 "},
        {boomPrefix, "boom", "\xF0\x9F\x92\xA5 "},
        {yellowDotPrefix, "yellowDot", "\xF0\x9F\x9F\xA1 "},
        {greenDotPrefix, "greenDot", "\xF0\x9F\x9F\xA2 "},
        {blueDotPrefix, "blueDot", "\xF0\x9F\x94\xB5 "},
        {redDotPrefix, "redDot", "\xF0\x9F\x94\xB4 "},
        {greenHeartPrefix, "greenHeart", "\xF0\x9F\x92\x9A "},
        {dbPrefix, "db", "\xF0\x9F\x8C\x8D "},
        {bugPrefix, "bug", "\xF0\x9F\x90\x9B "},
        {keyPrefix, "key", "\xF0\x9F\x94\x91 "},
        {relayPrefix, "relay", "\xF0\x9F\x93\xA1 "},
        {bellPrefix, "bell", "\xF0\x9F\x94\x94 "},
        {skullPrefix, "skull", "\xF0\x9F\x92\x80 "},
        {thumbsUpPrefix, "thumbsUp", "\xF0\x9F\x91\x8D "},
        {byePrefix, "bye", "\xF0\x9F\x91\x8B "},
        {toolPrefix, "tool", "\xF0\x9F\x94\xA7 "},
        {easterEggPrefix, "easterEgg", "\xF0\x9F\xA5\x9A "},
    };
    haveUTF8console = true;
    for (const Case& c : cases) {
        std::string_view prefix = c.prefix();
        EXPECT_EQ(prefix, c.bytes) << c.name;
        EXPECT_EQ(prefix.size(), c.prefix == errorPrefix ? 4u : 5u) << c.name;
        // Every prefix character is one the console log strips.
        EXPECT_EQ(stripEmoji(std::string(prefix) + "x"), "x") << c.name;
    }
    haveUTF8console = false;
    for (const Case& c : cases) {
        EXPECT_EQ(c.prefix(), "") << c.name;
    }
}

}  // namespace
}  // namespace halyx
