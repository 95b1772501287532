// Sections in which a thread must not log: while it holds the registry's lock
// (the process logger blocks once its backlog is full, and every loop would
// then stall behind that lock). Counted per thread, so sections nest; kept in
// builds with assertions only, where the logger checks them.
#pragma once

#include "common/assert.hpp"

namespace halyx {

#ifdef HALYX_ASSERTIONS
void enterNoLogSection();
void leaveNoLogSection();
// True while this thread is inside such a section.
bool inNoLogSection();
#else
inline void enterNoLogSection() {}
inline void leaveNoLogSection() {}
inline bool inNoLogSection() {
    return false;
}
#endif

}  // namespace halyx
