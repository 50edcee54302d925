// A pipe given as an image file, read by the program itself, so that the
// decoding helper only ever holds the bytes of image files, never a live
// pipe (whose writer may be anything).
#ifndef CRESTPACK_PIPE_BUFFER_H
#define CRESTPACK_PIPE_BUFFER_H

// Reads the pipe `fd` (opened without blocking), up to `most` bytes, the rest left
// unread, within `wall_ms` (time the program spends stopped by job control
// not counted), into a sealed memory file. Returns its descriptor, with
// the bytes' count in *size, or -1 when the pipe did not end in time or
// could not be read, or the memory file could not be made.
int buffer_pipe(int fd, long most, long wall_ms, long *size);

#endif
