// Who pays when a decoding helper fails: a rule of what happened alone, so
// that a table of cases can drive it. The file pass applies the verdicts
// to the oldest unanswered file.
#ifndef CRESTPACK_BLAME_H
#define CRESTPACK_BLAME_H

#include "shared/helper_protocol.h"

// A file is given up when it was the oldest unanswered file of this many
// helpers that failed without it being certainly to blame.
constexpr int MOST_STRIKES = 3;
// Requests that could not be sent to a helper with nothing in hand cost no
// file this many times in a row; after that each costs a strike.
constexpr int FREE_FAILED_SENDS = 3;

enum blame_verdict {
	BLAME_NONE,      // no file is to blame: the files go to a new helper
	BLAME_STRIKE,    // the oldest file may be: a strike, and it goes first to a new helper
	BLAME_GIVE_UP,   // the oldest file is certainly to blame: "could not be loaded"
};

// What is known of a helper's failure while the oldest file was unanswered.
struct helper_failure {
	helper_event event;      // HELPER_DIED, _OVERRAN, _RAN_IDLE or _BROKE
	bool busy;               // it said it had started that file and not finished it
	bool fresh;              // it had answered no file before
	bool lifetime_limit;     // the kernel ended it at its CPU limit for life
	bool spent_allowance;    // the file in hand had spent all the CPU time it could have
	bool killed_outside;     // ended by a SIGKILL the program did not send, below its
	                         // lifetime limit (a user's kill, the OOM killer)
};

// A file is certainly to blame when its charge ran over (the helper held
// it as its oldest unanswered file for a whole allowance, whatever its
// counters claimed), when it spent its allowance, or when a helper that
// had decoded nothing before died on it (no earlier file can have damaged
// the heap). A helper that ran while it held nothing unanswered costs no
// file (a file it answered earlier may have subverted it), unless it had
// answered none (a strike, so that a helper that never reads its files
// cannot send them round for ever); nor does one the kernel ended at its
// lifetime CPU limit on a file that had not spent what it could have: its
// files go to a new helper. A helper killed from outside failed for a
// reason outside it, fresh or not: a strike, unless the file had spent its
// allowance. Anything else is a strike.
blame_verdict blame_helper_failure(const helper_failure &f);

// A request could not be sent to a helper with nothing in hand, for the
// `in_a_row`-th time (1 the first) without an answer in between.
blame_verdict blame_failed_send(int in_a_row);

#endif
