// crestpack-fit's run: its options read, the output folder readied, the
// pictures fitted and the summary given, as its main() does it.
#ifndef CRESTPACK_FIT_DRIVER_H
#define CRESTPACK_FIT_DRIVER_H

#include "program/pass/helper_pass.h"

// Returns the exit status: 0 when every picture was fitted, 1 when one or
// more could not be, 2 for a bad option or an output folder that cannot
// be used. `helper` is the fitter's helper program (its own when null).
int fit_driver(int argc, char **argv, const char *helper = nullptr);

#endif
