// Extract mode's pass over the file arguments.
#ifndef CRESTPACK_EXTRACT_PASS_H
#define CRESTPACK_EXTRACT_PASS_H

// Extracts every archive argument of argv[1..argc-1] in command-line order,
// printing its messages. Returns the number of archives processed.
int run_extract_pass(int argc, char **argv);

#endif
