// Filling the standard descriptors that were closed at start.
#include "program/run/standard_descriptors.h"

#include <fcntl.h>

void fill_standard_descriptors(void)
{
	for (int fd = 0; fd < 3; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0 &&
		    open("/", O_RDONLY | O_DIRECTORY) < 0)
			return;
}
