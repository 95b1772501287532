#include "process/no_log_section.hpp"

namespace halyx {

#ifdef HALYX_ASSERTIONS

namespace {

thread_local int noLogDepth = 0;

}  // namespace

void enterNoLogSection() {
    ++noLogDepth;
}

void leaveNoLogSection() {
    HALYX_ASSERT(noLogDepth > 0, "a no-log section ends that never began");
    --noLogDepth;
}

bool inNoLogSection() {
    return noLogDepth > 0;
}

#endif

}  // namespace halyx
