// Reading and writing whole buffers, across short transfers and signals:
// the one loop that every full read and write goes through.
#ifndef CRESTPACK_FULL_IO_H
#define CRESTPACK_FULL_IO_H

#include <sys/types.h>

#include <cstddef>

// Writes `size` bytes of `data` to `fd`. Returns how many were written
// before a failure: `size` when all of them were.
size_t write_all(int fd, const void *data, size_t size);

// Reads up to `size` bytes into `data` from `fd`: at offset `at`, or from
// where it stands when `at` is negative (a pipe). Returns how many were
// read before the end, or -1 when a read failed.
ssize_t read_full(int fd, void *data, size_t size, long at);

#endif
