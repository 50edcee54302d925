// The decoding helper's start: what crestpack-decode does between its exec
// and its first request.
#ifndef CRESTPACK_HELPER_START_H
#define CRESTPACK_HELPER_START_H

#include "helper/serve.h"

// Attaches the answer region whose id the program sends first, confines
// the process (helper/confine.h), switches the zeroing allocator on, says
// it is ready on HELPER_SOCKET_FD with `build_id` (the sources' own when
// null), and runs `body`. Never returns: the helper exits, with status 1 when it
// could not be confined and must not decode.
//
// `hooks` make a template that misbehaves, for the tests; the helper
// program passes none.
struct helper_template_hooks {
	void (*before_fork)(void) = nullptr;    // in the template, before each fork
	int (*answer)(int pid) = nullptr;       // the process id it answers for `pid`
};
//
// `kind` says what a kind of helper other than crestpack-decode loads
// before it is confined (the image library is loaded for every kind), and
// whether the renderer it loads runs threads of its own, which its filter
// then lets it start. Such a helper is always exec'd: a template's filter
// lets no thread start in the helpers it forks.
struct helper_kind_setup {
	void (*load)(void) = nullptr;
	bool threads = false;
	unsigned long long address_space = HELPER_ADDRESS_SPACE;
	size_t answer_bytes = HELPER_ANSWER_BYTES;   // its answers', which size its region
};
[[noreturn]] void helper_main(helper_body body, const char *build_id = nullptr,
                              const helper_template_hooks *hooks = nullptr,
                              const helper_kind_setup *kind = nullptr);

#endif
