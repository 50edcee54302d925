// crestpack-fit's pass: every picture argument, in command-line order,
// fitted by the fitter's helpers (program/pass/helper_pass.h) and written
// as NAME.png into the output folder, with its message.
#ifndef CRESTPACK_FIT_PASS_H
#define CRESTPACK_FIT_PASS_H

#include "program/fit/fit_options.h"
#include "program/pass/helper_pass.h"

// What a fit pass did.
struct fit_counts {
	int fitted = 0;
	int failed = 0;            // could not be read, decoded or written
	pass_result result = PASS_DONE;
};

// Fits `files` into the folder open on `folder` as `opts` says, the
// pictures decoded by `helpers`, and reports the names an archive would not
// keep apart.
fit_counts run_fit_pass(const file_arguments &files, const fit_options &opts, int folder,
                        const helper_settings &helpers);

// The picture's pixels with `threshold` (percent) applied: opaque (alpha
// 255) from that much alpha on, and any alpha at all for 0; every other
// pixel transparent black.
void threshold_alpha(unsigned char *rgba, int threshold);

#endif
