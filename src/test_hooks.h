// Fault injection for the test suite's own build of the program; the
// installed program has none.
#ifndef CRESTPACK_TEST_HOOKS_H
#define CRESTPACK_TEST_HOOKS_H

#ifdef CRESTPACK_TEST_HOOKS
// Crashes the process when the environment variable CRESTPACK_CRASH_AT
// equals `what` (a file argument, or the name of a picture being saved).
void test_crash_point(const char *what);
#else
inline void test_crash_point(const char *) {}
#endif

#endif
