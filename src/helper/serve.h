// The helper's side of the protocol (shared/helper_protocol.h): receiving
// requests and answering them, file by file, in the shared memory.
#ifndef CRESTPACK_HELPER_SERVE_H
#define CRESTPACK_HELPER_SERVE_H

#include "shared/helper_protocol.h"

// What a helper does once it is confined and has said so: serve requests
// on `sock` until the program goes. The tests' helper does something else
// in its place (helper/start.h).
using helper_body = void (*)(int sock, helper_shared *shared);
void helper_serve(int sock, helper_shared *shared);

// helper_serve() with hooks, for the tests' helpers that misbehave after
// serving honestly: `before` is called before the k-th file (counted from
// 0 over the helper's life) is started, `after` once a request is
// answered, each with `ctx`; either may be null.
struct serve_hooks {
	void (*before)(void *ctx, int fd, uint32_t k) = nullptr;
	void (*after)(void *ctx) = nullptr;
	void *ctx = nullptr;
};
void helper_serve_with(int sock, helper_shared *shared, const serve_hooks &hooks);

// Receives one request on `sock`, fills `fds` and `sizes`
// (HELPER_BATCH_FILES each) and returns the count, or 0 when the program
// has gone or sent something malformed.
int helper_receive_request(int sock, int *fds, long *sizes);

#endif
