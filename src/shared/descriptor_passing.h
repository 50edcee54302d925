// Descriptors passed over a Unix socket, both ways: the program hands a
// helper its files, and the template its new helpers' sockets, this way.
#ifndef CRESTPACK_DESCRIPTOR_PASSING_H
#define CRESTPACK_DESCRIPTOR_PASSING_H

#include <sys/types.h>

#include <cstddef>

// The most descriptors one message carries.
constexpr int PASSED_DESCRIPTORS_MAX = 32;

// Sends `size` bytes of `data` on `sock` with copies of the `n` descriptors
// of `fds` (1 to PASSED_DESCRIPTORS_MAX), trying again when interrupted,
// never raising SIGPIPE. Returns what sendmsg() returns.
ssize_t send_with_descriptors(int sock, const void *data, size_t size, const int *fds, int n);

// Receives `size` bytes on `sock` (waiting for all of them) and the
// descriptors that came with them, close-on-exec, trying again when
// interrupted: the first `most` (at most PASSED_DESCRIPTORS_MAX) go to
// `fds`, any more are closed. Returns the bytes received (0 when the peer
// has gone, -1 on error), and in *received the descriptors that came, or
// -1 when some were cut off (those in `fds` are then still open).
ssize_t receive_with_descriptors(int sock, void *data, size_t size, int *fds, int most,
                                 int *received);

#endif
