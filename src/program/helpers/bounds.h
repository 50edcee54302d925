// The bounds a helper starts with, which the program sets in the child
// before its exec: nothing of the program's is within its reach, and its
// CPU time is held to a limit it cannot raise.
#ifndef CRESTPACK_HELPER_BOUNDS_H
#define CRESTPACK_HELPER_BOUNDS_H

#include <sys/resource.h>

// The helper's CPU time limit: ours, or a lower one the user set.
rlim_t helper_cpu_limit(void);

// Puts /dev/null on descriptors 0 to 2 (or closes them when /dev/null
// cannot be opened) and closes every descriptor past `last_kept`, so that
// nothing a library prints reaches the user and no descriptor of the
// program's, the archive least of all, is within reach; 3 to `last_kept`
// stay.
void helper_isolate_descriptors(int last_kept);

// How many files one request may hand a helper: what its descriptor limit
// (the lower of the user's and HELPER_DESCRIPTORS, as the helper sets it)
// has room for beside the standard three, its socket and two its libraries
// may hold; HELPER_BATCH_FILES at most, 1 at least. Past that room the
// helper could not receive them, and would end without an answer as if a
// file had broken it.
int helper_receivable_files(void);

// Sets the helper's bounds before its exec, each the lower of ours and the
// user's: CPU time (soft and hard) and no core file.
void helper_set_bounds(void);

#endif
