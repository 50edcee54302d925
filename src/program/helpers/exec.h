// Exec'ing a helper program, and reading what it says first: its ready
// message, or the template's answer to a fork request, each within a wall
// allowance.
#ifndef CRESTPACK_HELPER_EXEC_H
#define CRESTPACK_HELPER_EXEC_H

#include "shared/helper_protocol.h"

#include <sys/types.h>

// The program's helper: beside the program's own executable, as the build
// tree and an installation lay them out; the installed path where /proc
// cannot say where the program is. Never found through PATH or the
// environment.
const char *helper_path(void);

// crestpack-fit's helper, crestpack-fit-decode, found the same way.
const char *fit_helper_path(void);

// Starts `program` with the one argument `arg` (none when null) by fork and
// exec, with nothing of the program's but the other end of a new socket
// (at HELPER_SOCKET_FD), its bounds set and an environment of its own.
// Returns its process id, with the program's end of the socket in *sock,
// or -1 with errno set. When the exec fails, the child says why on the
// socket, where its ready message would be.
pid_t exec_helper_process(const char *program, const char *arg, int *sock);

// Reads a helper's ready message, or the exec's failure in its place,
// waiting at most a wall allowance. Time the program spends stopped by job
// control is nobody's: after a continue the allowance starts afresh.
// Returns the bytes read.
ssize_t read_ready_message(int sock, unsigned char (&ready)[HELPER_READY_BYTES]);

// Reads the template's answer to a fork request, waiting as
// read_ready_message() does. Returns 1 when it came whole, 0 otherwise.
int read_fork_answer(int sock, helper_fork_answer *answer);

// What a ready message of `n` bytes says: 0 when the process is confined
// and of this build (*filtered then tells whether with the filter), or
// the error to report: the exec's when it failed, EPROTO for a helper of
// another build, EPERM when it could not be confined.
int ready_error(const unsigned char *ready, ssize_t n, int *filtered);

#endif
