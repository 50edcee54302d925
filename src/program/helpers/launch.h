// Starting a decoding helper: the program's side of its first moments,
// up to the ready message that says it is confined and built from the
// program's own sources.
#ifndef CRESTPACK_HELPER_LAUNCH_H
#define CRESTPACK_HELPER_LAUNCH_H

#include "program/helpers/process.h"

// How a helper is started: forked from a template that was exec'd and has
// loaded the image library once (program/helpers/template.h), or exec'd
// afresh, as the template is (program/helpers/exec.h). Both are confined
// alike.
enum helper_kind {
	HELPER_FORKED,
	HELPER_EXECED,
};

// Starts a helper of the helper program `program` (the program's own when
// null) run with the one argument `arg` (none when null), forked from the
// template (started first when none runs for that program) or exec'd, as
// `kind` says, and waits until it is confined. A template that fails is
// started again once; where a request to it cannot be sent, the helper is
// exec'd; and where it cannot fork for want of processes or memory, cannot
// be started, or fails again, it is given up for the rest of the run and
// this and every later helper is exec'd. Time the program spends stopped
// by job control counts against none of the waits.
// Returns 1, or 0 with errno set: the exec's error when the helper cannot
// be run (ENOENT when it is missing), ENOMEM when the loader could not map
// its libraries under an address space limit (ELIBACC under none), EPROTO
// when it comes from another build, EPERM when it could not be confined,
// and the error when no process, socket or memory can be had.
// `answer_bytes` is the size of the helper's kind of answer; the first
// `slots` answer slots (those a run can use) are mapped at once.
int helper_start(helper_process *h, const char *program = nullptr, const char *arg = nullptr,
                 helper_kind kind = HELPER_FORKED, size_t answer_bytes = HELPER_ANSWER_BYTES,
                 int slots = HELPER_SLOTS);

// helper_start() in two steps, so that several helpers load at once:
// helper_launch() starts the helper (its errors those of a process,
// socket or memory that cannot be had), helper_await_ready() waits until
// it is confined (its errors the rest). A launched helper that is not
// awaited is ended with helper_stop().
int helper_launch(helper_process *h, const char *program = nullptr, const char *arg = nullptr,
                  helper_kind kind = HELPER_FORKED, size_t answer_bytes = HELPER_ANSWER_BYTES,
                  int slots = HELPER_SLOTS);
int helper_await_ready(helper_process *h);

// Makes the answer regions of `n` helpers ahead, as the next launches
// would, so that each launch takes one at once (while the template loads,
// say); where descriptors are plenty, and memory files can be had.
// helper_regions_release() ends those not taken.
void helper_regions_prepare(int n, size_t answer_bytes, int slots);
void helper_regions_release(void);

#endif
