// Writing a whole buffer to a descriptor, across short writes and signals.
#ifndef CRESTPACK_WRITE_ALL_H
#define CRESTPACK_WRITE_ALL_H

#include <cstddef>

// Writes `size` bytes of `data` to `fd`. Returns how many were written
// before a failure: `size` when all of them were.
size_t write_all(int fd, const void *data, size_t size);

#endif
