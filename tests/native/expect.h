// The expectations of the native test programs: a failed one is reported with its
// line and counted, and the program exits non-zero when any failed.
#pragma once

#include <cstdio>

namespace native_test {

inline int failures = 0;

inline void expect(bool ok, const char* what, int line) {
  if (!ok) {
    std::fprintf(stderr, "line %d: expected %s\n", line, what);
    ++failures;
  }
}

}  // namespace native_test

#define EXPECT(cond) native_test::expect((cond), #cond, __LINE__)
