// Assertions for our own invariants, active in debug and sanitizer builds
// (HALYX_SANITIZED) and compiled out elsewhere. Outside input never trips
// one: that gets a clear error instead.
#pragma once

#if !defined(NDEBUG) || defined(HALYX_SANITIZED)
#define HALYX_ASSERTIONS 1
#endif

namespace halyx {

// Writes "<file>:<line>: <rule> (<condition>)" to standard error and aborts.
[[noreturn]] void assertionFailed(const char* condition, const char* rule, const char* file,
                                  int line);

}  // namespace halyx

#ifdef HALYX_ASSERTIONS
#define HALYX_ASSERT(condition, rule)   \
    ((condition) ? static_cast<void>(0) \
                 : ::halyx::assertionFailed(#condition, rule, __FILE__, __LINE__))
#else
#define HALYX_ASSERT(condition, rule) static_cast<void>(sizeof(!(condition)))
#endif
