#include "discovery/debug_routes.hpp"

#include <array>

namespace halyx {

namespace {

struct RouteEntry {
    std::string_view pattern;
    DebugRoute route;
};

constexpr std::array<RouteEntry, 4> routes{{
    {"/", DebugRoute::dashboard},
    {varsPath, DebugRoute::vars},
    {profilingPath, DebugRoute::profiling},
    {runtimeStatsPath, DebugRoute::runtimeStats},
}};

bool takes(std::string_view pattern, std::string_view path) {
    if (pattern.back() == '/') {
        return path.substr(0, pattern.size()) == pattern;
    }
    return path == pattern;
}

}  // namespace

RouteMatch matchDebugRoute(std::string_view path) {
    const RouteEntry* best = nullptr;
    for (const RouteEntry& entry : routes) {
        if (takes(entry.pattern, path) &&
            (best == nullptr || entry.pattern.size() > best->pattern.size())) {
            best = &entry;
        }
    }
    for (const RouteEntry& entry : routes) {
        std::string_view folder = entry.pattern.substr(0, entry.pattern.size() - 1);
        bool longer = best == nullptr || entry.pattern.size() > best->pattern.size();
        if (entry.pattern.size() > 1 && entry.pattern.back() == '/' && path == folder && longer) {
            return {DebugRoute::redirect, {}, std::string(entry.pattern)};
        }
    }
    if (best == nullptr) {
        return {};
    }
    return {best->route, path.substr(best->pattern.size()), {}};
}

}  // namespace halyx
