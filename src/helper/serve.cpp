// The helper's side of the protocol: requests received, each file decoded
// into its answer slot, a wake-up byte after each request.
#include "helper/serve.h"
#include "shared/byte_order.h"
#include "helper/decode/logo_builder.h"
#include "shared/descriptor_passing.h"
#include "shared/full_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Turns each request into a run of answers in shared memory. The serving entry points all end in
// helper_serve_answers(), which takes a batch from helper_receive_request() and works through it
// in order. A count of 0 from there ends the loop.
int helper_receive_request(int sock, int *fds, long *sizes)
{
	unsigned char msg[HELPER_REQUEST_BYTES];
	int nfds = 0;
	ssize_t got = receive_with_descriptors(sock, msg, sizeof msg, fds, HELPER_BATCH_FILES, &nfds);
	uint64_t n = got == (ssize_t)sizeof msg ? le64(msg) : 0;
	if (n < 1 || n > HELPER_BATCH_FILES || (int)n != nfds)
		return 0;
	// Sizes follow the 8-byte count: file 2's is at bytes 24 to 31.
	for (int i = 0; i < nfds; i++)
		sizes[i] = (long)le64(msg + 8 + 8 * i);
	return nfds;
}

void helper_serve(int sock, helper_shared *shared)
{
	helper_serve_with(sock, shared, serve_hooks{});
}

namespace {

unsigned char logo_answer(int fd, long size, unsigned char *rest)
{
	return build_logo_pixels(fd, size, rest);
}

} // namespace

void helper_serve_with(int sock, helper_shared *shared, const serve_hooks &hooks)
{
	helper_serve_answers(sock, shared, logo_answer, HELPER_ANSWER_BYTES, hooks);
}

void helper_serve_answers(int sock, helper_shared *shared, file_answer answer,
                          size_t answer_bytes, const serve_hooks &hooks)
{
	int fds[HELPER_BATCH_FILES];
	long sizes[HELPER_BATCH_FILES];
	// k runs on across requests: after a first batch of 3 files, the next starts at 3.
	for (uint32_t k = 0;;) {
		int n = helper_receive_request(sock, fds, sizes);
		if (n == 0)
			return;
		for (int i = 0; i < n; i++, k++) {
			if (hooks.before)
				hooks.before(hooks.ctx, fds[i], k);
			// While file 4 is in hand, started is 5 and finished still 4.
			shared->started.store(k + 1, std::memory_order_release);
			unsigned char *slot = helper_slot(shared, k, answer_bytes);
			slot[0] = answer(fds[i], sizes[i], slot + 1);
			close(fds[i]);
			// Stored after the slot is filled, so a reader that acquires this count sees the whole
			// answer.
			shared->finished.store(k + 1, std::memory_order_release);
		}
		if (write_all(sock, &HELPER_WAKE_UP, 1) != 1)
			return;
		if (hooks.after)
			hooks.after(hooks.ctx);
	}
}
