#include "test_hooks.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef CRESTPACK_TEST_HOOKS
bool test_hook(const char *what)
{
	const char *at = getenv("CRESTPACK_CRASH_AT");
	return at && strcmp(at, what) == 0;
}

void test_crash(void)
{
	// The default action even under sanitizers, which catch the signal.
	signal(SIGSEGV, SIG_DFL);
	raise(SIGSEGV);
}

void test_crash_point(const char *what)
{
	if (test_hook(what))
		test_crash();
}

void test_hooks_spent(void)
{
	unsetenv("CRESTPACK_CRASH_AT");
}
#endif
