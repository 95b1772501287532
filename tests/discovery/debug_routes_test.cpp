// The debug server's routes: folder routes take everything below them, the
// longest matching route wins, and every other path is the dashboard's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/debug_routes.hpp"

namespace halyx {
namespace {

TEST(DebugRoutes, LongestPrefixWins) {
    struct Case {
        std::string path;
        DebugRoute route;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"/", DebugRoute::dashboard, ""},
        {"/index.html", DebugRoute::dashboard, "index.html"},
        {"/debug/", DebugRoute::dashboard, "debug/"},
        {"/debug/vars", DebugRoute::vars, ""},
        {"/debug/vars/", DebugRoute::dashboard, "debug/vars/"},
        {"/debug/varsity", DebugRoute::dashboard, "debug/varsity"},
        {"/debug/pprof/", DebugRoute::profiling, ""},
        {"/debug/pprof/profile", DebugRoute::profiling, "profile"},
        {"/debug/pprof/a/b", DebugRoute::profiling, "a/b"},
        {"/debug/pprofile", DebugRoute::dashboard, "debug/pprofile"},
        {"/debug/runtime/", DebugRoute::runtimeStats, ""},
        {"/debug/runtime/feed", DebugRoute::runtimeStats, "feed"},
        {"/DEBUG/VARS", DebugRoute::dashboard, "DEBUG/VARS"},
    };
    for (const Case& c : cases) {
        RouteMatch match = matchDebugRoute(c.path);
        EXPECT_EQ(match.route, c.route) << c.path;
        EXPECT_EQ(match.rest, c.rest) << c.path;
    }
}

TEST(DebugRoutes, AFolderWithoutItsSlashIsRedirected) {
    EXPECT_EQ(matchDebugRoute("/debug/pprof").route, DebugRoute::redirect);
    EXPECT_EQ(matchDebugRoute("/debug/pprof").location, "/debug/pprof/");
    EXPECT_EQ(matchDebugRoute("/debug/runtime").location, "/debug/runtime/");
    EXPECT_EQ(matchDebugRoute("/debug").route, DebugRoute::dashboard);
}

}  // namespace
}  // namespace halyx
