#include "process/process_start.hpp"

namespace halyx {

namespace {

struct ProcessStart {
    std::chrono::system_clock::time_point wall = wallNow();
    TimePoint steady = steadyNow();
};

const ProcessStart& processStart() {
    static const ProcessStart start;
    return start;
}

// Takes the readings at initialisation, not at the first question.
[[maybe_unused]] const ProcessStart& takenAtStart = processStart();

}  // namespace

std::chrono::system_clock::time_point processStartWallTime() {
    return processStart().wall;
}

TimePoint processStartSteadyTime() {
    return processStart().steady;
}

}  // namespace halyx
