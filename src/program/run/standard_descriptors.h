// The standard descriptors a program starts with.
#ifndef CRESTPACK_STANDARD_DESCRIPTORS_H
#define CRESTPACK_STANDARD_DESCRIPTORS_H

// A standard descriptor that was closed at start would be the next one
// opened, and messages would go into an output file. /dev/null takes its
// place, or, where there is none (a minimal container), the root
// directory opened for reading, to which nothing can be written.
void fill_standard_descriptors(void);

#endif
