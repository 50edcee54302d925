// The decoding helper's start: what crestpack-decode does between its exec
// and its first request.
#ifndef CRESTPACK_DECODE_HELPER_H
#define CRESTPACK_DECODE_HELPER_H

#include "decode_worker.h"

// Attaches the answer region whose id the program sends first, confines
// the process
// (worker_confine.h), switches the zeroing allocator on, says it is ready
// on HELPER_SOCKET_FD with `build_id` (the sources' own when null), and
// runs `body`. Never returns: the helper exits, with status 1 when it
// could not be confined and must not decode.
[[noreturn]] void decode_helper_main(worker_body body, const char *build_id = nullptr);

#endif
