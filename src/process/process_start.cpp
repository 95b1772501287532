#include "process/process_start.hpp"

namespace halyx {

namespace {

// Taken while the process initialises, before main runs.
struct ProcessStart {
    std::time_t wall = std::time(nullptr);
    TimePoint steady = steadyNow();
};

const ProcessStart& processStart() {
    static const ProcessStart start;
    return start;
}

// Makes sure the reading is taken at initialisation, not at the first report.
[[maybe_unused]] const ProcessStart& takenAtStart = processStart();

}  // namespace

std::time_t processStartWallTime() {
    return processStart().wall;
}
TimePoint processStartSteadyTime() {
    return processStart().steady;
}

}  // namespace halyx
