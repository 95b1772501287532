#include "telnet/host_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_writers.hpp"
#include "telnet_bytes.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using test::bytes;

using namespace test::telnet_bytes;

using TimePoint = HostClassifier::TimePoint;
const TimePoint connected = TimePoint{} + 1h;

// One step of what a host does: a chunk read in the window (with whether the
// window's handling found a complete command in it), the window's end, a chunk
// after it, or the classifier's timer. Times are since the connection.
struct Step {
    enum Kind { windowChunk, windowEnds, chunk, timer } kind;
    std::chrono::milliseconds at{0};
    std::string bytes;
    bool spokeTelnet = false;
};

struct Outcome {
    HostKind kind;
    std::string released;  // every byte released for the decided path, joined
};

Outcome run(const std::vector<Step>& steps) {
    HostClassifier classifier = newHostClassifier(connected);
    Outcome out{HostKind::undecided, ""};
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::windowChunk:
                noteWindowChunk(classifier, s.bytes, s.spokeTelnet);
                break;
            case Step::windowEnds:
                endWindow(classifier);
                break;
            case Step::chunk:
                out.released += classifyFirstBytes(classifier, s.bytes, connected + s.at);
                break;
            case Step::timer: {
                auto deadline = classifierDeadline(classifier);
                if (deadline && *deadline <= connected + s.at) {
                    out.released += onClassifierTimer(classifier, connected + s.at);
                }
                break;
            }
        }
    }
    out.kind = classifier.kind;
    return out;
}

TEST(HostKind, Classification) {
    const std::string doEcho = bytes({IAC, DO, ECHO});
    struct Case {
        const char* name;
        std::vector<Step> steps;
        HostKind kind;
        std::string released;
    } cases[] = {
        {"negotiates in the window",
         {{Step::windowChunk, 0ms, doEcho + "hi", true}, {Step::windowEnds, 333ms, ""}},
         HostKind::telnet,
         ""},
        {"data in the window, no command",
         {{Step::windowChunk, 0ms, "login: ", false}, {Step::windowEnds, 333ms, ""}},
         HostKind::raw,
         ""},
        {"only an incomplete command in the window",
         {{Step::windowChunk, 0ms, bytes({IAC, DO}), false}, {Step::windowEnds, 333ms, ""}},
         HostKind::raw,
         ""},
        {"silent window, then an option command",
         {{Step::windowEnds, 333ms, ""}, {Step::chunk, 800ms, doEcho + "x"}},
         HostKind::telnet,
         doEcho + "x"},
        {"silent window, then data",
         {{Step::windowEnds, 333ms, ""}, {Step::chunk, 800ms, bytes({'a', IAC, DO, ECHO})}},
         HostKind::raw,
         bytes({'a', IAC, DO, ECHO})},
        {"silent window, then IAC IAC",
         {{Step::windowEnds, 333ms, ""}, {Step::chunk, 800ms, bytes({IAC, IAC})}},
         HostKind::raw,
         bytes({IAC, IAC})},
        {"silent window, then a subnegotiation",
         {{Step::windowEnds, 333ms, ""}, {Step::chunk, 800ms, bytes({IAC, SB, 24, 1})}},
         HostKind::raw,
         bytes({IAC, SB, 24, 1})},
        {"silent window, then IAC NOP",
         {{Step::windowEnds, 333ms, ""}, {Step::chunk, 800ms, bytes({IAC, NOP})}},
         HostKind::raw,
         bytes({IAC, NOP})},
        {"silent window, first bytes after 3 s",
         {{Step::windowEnds, 333ms, ""}, {Step::chunk, 3001ms, doEcho}},
         HostKind::raw,
         doEcho},
        {"silent for good",
         {{Step::windowEnds, 333ms, ""}, {Step::timer, 2999ms, ""}, {Step::timer, 3000ms, ""}},
         HostKind::raw,
         ""},
        {"command cut after IAC, rest within 100 ms",
         {{Step::windowEnds, 333ms, ""},
          {Step::chunk, 900ms, bytes({IAC})},
          {Step::timer, 950ms, ""},
          {Step::chunk, 990ms, bytes({WILL, ECHO, 'z'})}},
         HostKind::telnet,
         bytes({IAC, WILL, ECHO, 'z'})},
        {"command cut after IAC DO, rest within 100 ms",
         {{Step::windowEnds, 333ms, ""},
          {Step::chunk, 2990ms, bytes({IAC, DO})},
          {Step::chunk, 3050ms, bytes({ECHO})}},
         HostKind::telnet,
         doEcho},
        {"cut command whose rest never comes",
         {{Step::windowEnds, 333ms, ""},
          {Step::chunk, 900ms, bytes({IAC, DO})},
          {Step::timer, 1000ms, ""}},
         HostKind::raw,
         bytes({IAC, DO})},
        {"cut command whose rest comes too late",
         {{Step::windowEnds, 333ms, ""},
          {Step::chunk, 900ms, bytes({IAC})},
          {Step::chunk, 1001ms, bytes({DO, ECHO})}},
         HostKind::raw,
         doEcho},
        {"cut command whose rest is not an option command",
         {{Step::windowEnds, 333ms, ""},
          {Step::chunk, 900ms, bytes({IAC})},
          {Step::chunk, 910ms, "a"}},
         HostKind::raw,
         bytes({IAC, 'a'})},
    };
    for (const Case& c : cases) {
        Outcome got = run(c.steps);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(test::visibleBytes(got.released), test::visibleBytes(c.released)) << c.name;
    }
}

TEST(HostKind, DeadlinesFollowTheWaits) {
    HostClassifier classifier = newHostClassifier(connected);
    EXPECT_FALSE(classifierDeadline(classifier));  // the window runs
    endWindow(classifier);
    EXPECT_EQ(classifierDeadline(classifier), connected + 3s);
    EXPECT_EQ(onClassifierTimer(classifier, connected + 2s), "");
    EXPECT_EQ(classifier.kind, HostKind::undecided);
    EXPECT_EQ(classifyFirstBytes(classifier, bytes({IAC}), connected + 2s), "");
    EXPECT_EQ(classifierDeadline(classifier), connected + 2s + 100ms);
    EXPECT_EQ(classifyFirstBytes(classifier, bytes({DO, ECHO}), connected + 2s + 50ms),
              bytes({IAC, DO, ECHO}));
    EXPECT_EQ(classifier.kind, HostKind::telnet);
    EXPECT_FALSE(classifierDeadline(classifier));
    EXPECT_EQ(classifyFirstBytes(classifier, "later", connected + 5s), "later");
}

}  // namespace
}  // namespace halyx
