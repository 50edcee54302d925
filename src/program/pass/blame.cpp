// Who pays when a decoding helper fails.
#include "program/pass/blame.h"

blame_verdict blame_helper_failure(const helper_failure &f)
{
	if (f.event == HELPER_RAN_IDLE)
		return f.fresh ? BLAME_STRIKE : BLAME_NONE;
	// Order matters: a spent allowance skips this exemption and the next, so the file still
	// reaches the give-up test.
	if (f.lifetime_limit && !f.spent_allowance)
		return BLAME_NONE;
	if (f.killed_outside && !f.spent_allowance)
		return BLAME_STRIKE;
	if (f.event == HELPER_OVERRAN || f.spent_allowance || (f.busy && f.fresh))
		return BLAME_GIVE_UP;
	return BLAME_STRIKE;
}

blame_verdict blame_failed_send(int in_a_row)
{
	// Strictly greater: failures 1 to 3 in a row are free, the 4th strikes.
	return in_a_row > FREE_FAILED_SENDS ? BLAME_STRIKE : BLAME_NONE;
}
