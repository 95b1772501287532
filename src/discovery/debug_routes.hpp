// The debug server's routes, matched by the longest path prefix.
#pragma once

#include <string>
#include <string_view>

namespace halyx {

enum class DebugRoute {
    dashboard,     // "/" and every path no other route takes
    vars,          // "/debug/vars"
    profiling,     // "/debug/pprof/" and below
    runtimeStats,  // "/debug/runtime/" and below
    redirect,      // a folder route's path without its final "/"
};

inline constexpr char varsPath[] = "/debug/vars";
inline constexpr char profilingPath[] = "/debug/pprof/";
inline constexpr char runtimeStatsPath[] = "/debug/runtime/";

struct RouteMatch {
    DebugRoute route = DebugRoute::dashboard;
    std::string_view rest;  // the path below a folder route ("" for its own page)
    std::string location;   // where a redirect leads
};

// A route ending in "/" takes its whole folder; any other takes its own path
// only. Of the routes that take a path, the longest wins. A folder route's path
// without its final "/" is redirected there.
RouteMatch matchDebugRoute(std::string_view path);

}  // namespace halyx
