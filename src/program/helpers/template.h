// The template helpers are forked from (helper/start.h): one at a time,
// exec'd for a helper program and its argument, asked for a helper at a
// time, started again when it fails once, and given up for the rest of
// the run when it cannot serve.
#ifndef CRESTPACK_HELPER_TEMPLATE_H
#define CRESTPACK_HELPER_TEMPLATE_H

#include <sys/types.h>

// Starts the template for helpers of `program` and `arg` (the program's
// own helper, with no argument, when null) without waiting for it to be
// ready, so that it loads while the program does other work; the first
// helper forked waits for it. One that cannot be started is started again
// for that helper. Does nothing once the template is given up.
void helper_template_prepare(const char *program = nullptr, const char *arg = nullptr);

// Ends the template helpers are forked from, if one runs. The next forked
// helper starts a new one.
void helper_template_stop(void);

// Kills the template, if one runs, leaving helper_template_stop() to reap
// it: so that it ends with the helpers killed beside it.
void helper_template_kill(void);

// A new helper forked from the template for `program` and `arg`, which is
// started when there is none or it was started for another program, and
// once again when it fails. Returns its process id, with the program's end
// of its socket in *sock, or -1 with errno set; *exec_instead is set when
// the template cannot make it but an exec'd helper may start.
pid_t template_fork_helper(const char *program, const char *arg, int *sock, bool *exec_instead);

// Whether the template is given up: it could not fork for want of
// processes or memory, could not be started, or failed again once started
// anew. Every helper after is exec'd.
bool template_given_up(void);

#endif
