// The decoding helper's start, shared by crestpack-decode and the tests'
// hostile helpers, so that they are confined and say so the same way.
#include "helper_main.h"
#include "logo/full_io.h"
#include "sanitizer_build.h"
#include "helper_confine.h"
#include "zeroing_malloc.h"

#include <FreeImage.h>

#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

void helper_main(helper_body body, const char *build_id)
{
	struct stat st;
	if (fstat(HELPER_SOCKET_FD, &st) != 0 || !S_ISSOCK(st.st_mode))
		_exit(1);
	int region;
	if (recv(HELPER_SOCKET_FD, &region, sizeof region, MSG_WAITALL) != sizeof region)
		_exit(1);
	void *mem = shmat(region, nullptr, 0);
	if (mem == (void *)-1)
		_exit(1);
	// The program built the region's atomics; this process only uses them.
	helper_shared *shared = static_cast<helper_shared *>(mem);
	helper_set_own_bounds();
	FreeImage_Initialise(FALSE);
	// Sanitizer builds go without the filter (their runtime's own calls
	// would be refused) and say so; the program decides what to tell.
	unsigned char ready[HELPER_READY_BYTES];
	switch (helper_confine(HELPER_SOCKET_FD, !SANITIZER_BUILD)) {
	case HELPER_NOT_CONFINED:
		_exit(1);
	case HELPER_UNFILTERED:
		ready[0] = HELPER_READY_UNFILTERED;
		break;
	case HELPER_FILTERED:
		ready[0] = HELPER_READY;
		break;
	}
	memcpy(ready + 1, build_id ? build_id : CRESTPACK_BUILD_ID, HELPER_BUILD_ID_BYTES);
	zeroing_malloc_start();
	if (write_all(HELPER_SOCKET_FD, ready, sizeof ready) != sizeof ready)
		_exit(0);
	body(HELPER_SOCKET_FD, shared);
	_exit(0);
}
