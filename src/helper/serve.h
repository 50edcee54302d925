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

// What a kind of helper makes of one file open on `fd` (`size` as
// image_source_open() takes it): the outcome, and the rest of its answer
// (`answer_bytes` - 1 bytes) in `rest`.
using file_answer = unsigned char (*)(int fd, long size, unsigned char *rest);

// The serving loop of a kind of helper: as helper_serve_with(), each file
// answered by `answer` in slots of `answer_bytes`.
void helper_serve_answers(int sock, helper_shared *shared, file_answer answer,
                          size_t answer_bytes, const serve_hooks &hooks = serve_hooks{});

// Receives one request on `sock`, fills `fds` and `sizes`
// (HELPER_BATCH_FILES each) and returns the count, or 0 when the program
// has gone or sent something malformed.
int helper_receive_request(int sock, int *fds, long *sizes);

#endif
