// Confinement of the decoding helper, which it takes on itself: its own
// bounds, its capabilities and its system call filter (the bounds set
// before its exec are the program's: program/helpers/bounds.h). Nothing
// here knows about images.
#ifndef CRESTPACK_HELPER_CONFINE_H
#define CRESTPACK_HELPER_CONFINE_H

#include "shared/helper_protocol.h"

#include <linux/filter.h>
#include <sys/resource.h>

// The bounds the helper sets on itself once it has started, before it
// reads anything, and which it cannot raise again: no file writes, few
// descriptors, and its address space (not in sanitizer builds, whose
// shadow memory it cannot hold). Set before the exec, they would leave a
// checker that runs the helper (valgrind) no room to start.
void helper_set_own_bounds(unsigned long long address_space = HELPER_ADDRESS_SPACE);

enum helper_confinement {
	HELPER_NOT_CONFINED,   // something failed: the helper must not run
	HELPER_FILTERED,       // no capabilities, no new privileges, the filter
	HELPER_UNFILTERED,     // as much, but the kernel has no seccomp filter
};

// Drops every capability, sets no_new_privs and installs the system call
// filter: reading, seeking and closing descriptors, memory management
// without executable or locked memory, receiving on and writing to `sock`,
// and exit. Harmless calls libraries try (opening files,
// sysinfo, writing elsewhere) fail with EPERM; calls no decoder makes
// (threads, processes, exec, sockets, ptrace, other processes' memory,
// ...) kill the helper.
// Without `with_filter` only the capabilities and privileges go. With
// `threads`, for a renderer that runs threads of its own, the helper may
// also start threads (never processes) and read the kernel's random
// numbers, which its runtime asks for in each new thread.
helper_confinement helper_confine(int sock, bool with_filter = true, bool threads = false);

// helper_confine() for the template helpers are forked from
// (helper/start.cpp): its filter also lets it fork them, and lets each new
// helper take its socket, bounds and filter. It opens no file either.
helper_confinement helper_confine_template(int sock, bool with_filter = true);

// A helper's filter made ahead, by the template, for the helpers it forks:
// building one with libseccomp costs more than the rest of a forked
// helper's start. Its one process-dependent rule (signals at itself only)
// is filled in by each helper.
struct helper_filter {
	sock_filter code[1024];
	int length = 0;   // 0: none could be made
};

// Makes the filter helper_confine() would install for a helper on `sock`.
// Returns false, leaving none, where the system has no filter or it could
// not be made.
bool helper_filter_prepare(helper_filter *f, int sock);

// helper_confine() with the filter `f` made ahead, or, where none could
// be made, as helper_confine() itself.
helper_confinement helper_confine_prepared(const helper_filter *f, int sock);

#endif
