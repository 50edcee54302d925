// Whether this is a build with AddressSanitizer. Such a build reserves
// terabytes of shadow memory and its runtime makes calls of its own, so its
// decoding helper runs without an address space limit and without the
// system call filter; the tests ask the same question.
#ifndef CRESTPACK_SANITIZER_BUILD_H
#define CRESTPACK_SANITIZER_BUILD_H

#if defined(__SANITIZE_ADDRESS__)
#define CRESTPACK_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRESTPACK_SANITIZER_BUILD 1
#endif
#endif

#ifdef CRESTPACK_SANITIZER_BUILD
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif

#endif
