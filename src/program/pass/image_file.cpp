// Opening image file arguments: what the program hands its decoding helper
// is decided here, before any byte of the file is read.
#include "program/pass/image_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

// Whether the open file `fd` (with status `st`) may hold an image: a
// regular file, unless it lies on procfs or sysfs, whose files are views of
// processes and the kernel (/proc/self/mem, /proc/self/environ), never
// images; or a pipe. Directories, devices (a terminal, /dev/zero) and
// sockets are not images either. Only the bytes of image files reach the
// helper.
static bool may_hold_image(int fd, const struct stat &st)
{
	if (S_ISFIFO(st.st_mode))
		return true;
	if (!S_ISREG(st.st_mode))
		return false;
	// The verdict is the file system's, and a device number names one
	// mounted file system: asked once for each of the last few seen, on
	// each thread that opens files.
	struct device_verdict {
		dev_t dev;
		bool images;
	};
	static thread_local device_verdict seen[4];
	static thread_local int nseen = 0;
	for (int i = 0; i < nseen; i++)
		if (seen[i].dev == st.st_dev)
			return seen[i].images;
	struct statfs fs;
	if (fstatfs(fd, &fs) != 0)
		return false;
	bool images = fs.f_type != PROC_SUPER_MAGIC && fs.f_type != SYSFS_MAGIC;
	seen[nseen < 4 ? nseen++ : (int)(st.st_dev % 4)] = {st.st_dev, images};
	return images;
}

// Opens an image file argument for reading. Returns 0 when it cannot be
// opened, with errno set, or is nothing that may hold an image.
int open_image(const char *arg, int *fd, long *size)
{
	// Opening a pipe without a writer would wait for one. A pipe stays
	// non-blocking: the program reads it itself (pipe_buffer.h).
	*fd = open(arg, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (*fd < 0)
		return 0;
	struct stat st;
	int ok = fstat(*fd, &st) == 0;
	if (ok && !may_hold_image(*fd, st)) {
		ok = 0;
		errno = EINVAL;
	}
	if (!ok) {
		int saved = errno;
		close(*fd);
		*fd = -1;
		errno = saved;
		return 0;
	}
	*size = S_ISREG(st.st_mode) ? (long)st.st_size : -1;
	return 1;
}
