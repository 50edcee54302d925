// The run driver: one whole run of the program over its arguments.
#ifndef CRESTPACK_RUN_DRIVER_H
#define CRESTPACK_RUN_DRIVER_H

// Runs crestpack over argv as main() does, printing its messages, and
// returns its exit status.
int run_driver(int argc, char **argv);

#endif
