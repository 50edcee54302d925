// Opening image file arguments for the decoding helper.
#ifndef CRESTPACK_IMAGE_FILE_H
#define CRESTPACK_IMAGE_FILE_H

// Opens the image file argument `arg` for reading, without waiting for a
// pipe's writer, into *fd, with its size in *size (-1 for a pipe). Returns
// 1, or 0 with errno set when it cannot be opened or is nothing that may
// hold an image (a directory, a device, a socket, a file of procfs or
// sysfs): the file is then "not an image", and the helper never sees it.
int open_image(const char *arg, int *fd, long *size);

#endif
