// Files as the file system knows them, whatever path or link leads to
// them: so that a run never writes over one of its own inputs.
#ifndef CRESTPACK_FILE_IDENTITY_H
#define CRESTPACK_FILE_IDENTITY_H

#include <sys/stat.h>
#include <sys/types.h>

struct file_id {
	dev_t dev;
	ino_t ino;
};

// The identity of the file at `path`. Returns 0 when it cannot be had.
int identify_file(const char *path, file_id *id);

// Whether the file of status `st` is one of the `n` of `ids`.
bool is_one_of(const struct stat &st, const file_id *ids, int n);

#endif
