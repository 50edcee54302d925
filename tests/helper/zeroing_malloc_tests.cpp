// The helper's zeroing allocator: every entry point hands out zeros.
#include "helper/zeroing_malloc.h"
#include "shared/sanitizer_build.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

// The helper's allocator, switched on in a child process: through every
// entry point, a block dirtied and freed just before comes back zeroed,
// and so does the part a realloc() adds. The test checks that the block
// handed out is one it dirtied, so that it does not rest on fresh pages
// from the system.
TEST(ZeroingMalloc, EveryEntryPointHandsOutZeros)
{
	if (SANITIZER_BUILD)
		GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
	constexpr size_t SIZE = 3000;
	using allocate = void *(*)(size_t);
	static const std::pair<const char *, allocate> entries[] = {
		{"malloc", [](size_t n) { return malloc(n); }},
		{"calloc", [](size_t n) { return calloc(1, n); }},
		{"memalign", [](size_t n) { return memalign(64, n); }},
		{"aligned_alloc", [](size_t n) { return aligned_alloc(64, n); }},
		{"posix_memalign", [](size_t n) { void *p = nullptr; return posix_memalign(&p, 64, n) ? nullptr : p; }},
		{"valloc", [](size_t n) { return valloc(n); }},
		{"pvalloc", [](size_t n) { return pvalloc(n); }},
		{"realloc growth", [](size_t n) {
			void *small = malloc(16);
			return small ? realloc(small, n) : nullptr;
		}},
		{"realloc of nothing", [](size_t n) {
			void *volatile nothing = nullptr;   // not made a malloc() by the compiler
			return realloc(nothing, n);
		}},
	};
	int results[2];
	ASSERT_EQ(pipe(results), 0);
	pid_t pid = fork();
	if (pid == 0) {
		zeroing_malloc_start();
		for (const auto &[name, fn] : entries) {
			// Blocks of this size from this entry point, dirtied and freed:
			// the next one it hands out is one of them (the heap reuses
			// the block freed last).
			void *dirty[8];
			for (void *&d : dirty) {
				d = fn(SIZE);
				if (d)
					memset(d, 0xAA, malloc_usable_size(d));
			}
			for (void *d : dirty)
				free(d);
			unsigned char *p = static_cast<unsigned char *>(fn(SIZE));
			bool reused = std::find(std::begin(dirty), std::end(dirty), p) != std::end(dirty);
			// pvalloc()'s caller may use the whole of its pages.
			size_t usable = p && strcmp(name, "pvalloc") == 0 ? malloc_usable_size(p) : SIZE;
			bool zero = p != nullptr;
			for (size_t i = 0; zero && i < usable; i++)
				zero = p[i] == 0;
			free(p);
			char verdict = !reused ? 'r' : zero ? '1' : '0';
			if (write(results[1], &verdict, 1) != 1)
				_exit(2);
		}
		_exit(0);
	}
	close(results[1]);
	char verdicts[16] = {};
	ssize_t got = 0, n;
	while ((n = read(results[0], verdicts + got, sizeof verdicts - (size_t)got)) > 0)
		got += n;
	close(results[0]);
	int status;
	waitpid(pid, &status, 0);
	ASSERT_EQ(got, (ssize_t)std::size(entries));
	for (size_t i = 0; i < std::size(entries); i++) {
		EXPECT_NE(verdicts[i], 'r') << entries[i].first << " handed out no block the test dirtied";
		EXPECT_NE(verdicts[i], '0') << entries[i].first << " handed out dirty memory";
	}
}

} // namespace
