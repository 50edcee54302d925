// The helpers as the program's own children: kept by the kernel until the
// program reaps them, and signalled through a pidfd held from their start,
// so that no signal meant for a helper reaches another process.
#ifndef CRESTPACK_CHILD_PROCESS_H
#define CRESTPACK_CHILD_PROCESS_H

#include <sys/types.h>

// Puts SIGCHLD back to its default action (a parent may have started the
// program ignoring it, or with SA_NOCLDWAIT), so that an ended helper stays
// the program's, its process id nobody else's, until the program reaps it.
// Called first thing by each program.
void keep_children_until_reaped(void);

// A pidfd of `pid`, a child of the program's that it has not reaped.
// Returns it (close-on-exec), or -1 with errno set: EMFILE or ENFILE for
// want of descriptors, ENOMEM; ENOSYS on a kernel without pidfds (before
// Linux 5.3).
int child_pidfd(pid_t pid);

// Sends `sig` to the child behind `pidfd`: once it is reaped, the pidfd
// names no process and the signal goes nowhere. Where the kernel has no
// pidfds (`pidfd` -1), to `pid`, which is the child's until the program
// reaps it. Safe in a signal handler. Returns 0, or -1 with errno set.
int signal_child(int pidfd, pid_t pid, int sig);

// Ends child `pid`, for which no pidfd could be had, and reaps it: called
// before any wait, so that the process id is still the child's.
void end_new_child(pid_t pid);

#endif
