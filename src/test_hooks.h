// Fault injection for the test suite's own build of the program; the
// installed program has none.
#ifndef CRESTPACK_TEST_HOOKS_H
#define CRESTPACK_TEST_HOOKS_H

#ifdef CRESTPACK_TEST_HOOKS
// True when the environment variable CRESTPACK_CRASH_AT equals `what`.
bool test_hook(const char *what);
// Kills the process with SIGSEGV.
void test_crash(void);
// Crashes the process when test_hook(what) is true. `what` is a file
// argument, the name of a picture being saved, or a point in the code.
void test_crash_point(const char *what);
// Called by the supervisor after a crash: one crash per run.
void test_hooks_spent(void);
#else
inline bool test_hook(const char *) { return false; }
inline void test_crash(void) {}
inline void test_crash_point(const char *) {}
inline void test_hooks_spent(void) {}
#endif

#endif
