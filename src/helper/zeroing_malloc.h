// A zeroing allocator for the decoding helper: once switched on, every
// block malloc(), realloc() or an aligned allocation (memalign,
// aligned_alloc, posix_memalign, valloc, pvalloc) hands out is zeroed,
// as calloc() does, so that a decoder that reads memory it never wrote (a
// damaged file cut short) reads zeros, not what an earlier file left. Each
// record then depends on its file alone, the same in every run. (glibc's
// M_PERTURB would not do: its per-thread cache hands blocks back as they
// were.) Sanitizer builds keep the sanitizer's own allocator.
#ifndef CRESTPACK_ZEROING_MALLOC_H
#define CRESTPACK_ZEROING_MALLOC_H

// Switches zeroing on for the rest of the process's life.
void zeroing_malloc_start(void);

#endif
