// The helpers as the program's own children: kept by the kernel until the
// program reaps them, and signalled through a pidfd held from their start,
// so that no signal meant for a helper reaches another process.
#ifndef CRESTPACK_CHILD_PROCESS_H
#define CRESTPACK_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstdint>

// Puts SIGCHLD back to its default action (a parent may have started the
// program ignoring it, or with SA_NOCLDWAIT), so that an ended helper stays
// the program's, its process id nobody else's, until the program reaps it.
// Called first thing by each program.
void keep_children_until_reaped(void);

// Holds `pid`, a child the program has not reaped, by a pidfd, into
// *pidfd (-1 on a kernel without pidfds, before Linux 5.3: the child is
// then signalled by its process id, which stays its own until the program
// reaps it). Where none can be had, ends and reaps the child (its process
// id is still its own: it was never waited for) and returns false with
// errno set: EMFILE, ENFILE or ENOMEM for want of them, EPERM otherwise.
bool hold_child(pid_t pid, int *pidfd);

// Sends `sig` to the child behind `pidfd`: once it is reaped, the pidfd
// names no process and the signal goes nowhere. Where the kernel has no
// pidfds (`pidfd` -1), to `pid`, which is the child's until the program
// reaps it. Safe in a signal handler. Returns 0, or -1 with errno set.
int signal_child(int pidfd, pid_t pid, int sig);

// Reaps the child behind `pidfd` (and `pid`), waiting for it to end with
// `block`, and stores its wait status and CPU time in *status and *cpu_ns.
// Returns 1 once it is reaped; 0 while it runs (without `block`); -1 when
// it is no child of the program's any more (reaped already, by the kernel
// were SIGCHLD ignored): then nothing is waited for, and its process id,
// which may be another's now, is not used. Where the kernel has no pidfds
// (`pidfd` -1), by `pid` alone.
int reap_child(int pidfd, pid_t pid, bool block, int *status, int64_t *cpu_ns);

#endif
