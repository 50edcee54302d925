#!/bin/sh
# Says whose fault a sanitizer report shows, from its first stack frame of
# interest:
#
#   tests/fuzz/judge.sh REPORT    prints "crestpack", "library" or "unknown"
#
# Frames of the sanitizer runtime, the fuzzer, the C and C++ libraries are
# passed over, and so are the interceptors the sanitizer builds into the
# binary (memset, memcpy, ...): they carry no source file of their own. The
# first frame left decides: one in a shared library under /lib or /usr/lib
# (FreeImage, or a library under it) is "library"; one with a source file is
# crestpack's. A report with no such frame (the input did not crash again
# when replayed alone) is "unknown".
awk '
	/runtime error:/ && /\/src\// { print "crestpack"; found = 1; exit }
	/^ +#[0-9]+ / {
		if ($0 ~ /__interceptor_|__asan|__sanitizer|__ubsan|__lsan|fuzzer::|libc\.so|libstdc\+\+|[^_]malloc|calloc|realloc|operator new|operator delete|__libc_|raise|abort/)
			next
		if ($0 ~ /\((\/usr)?\/lib\//) { print "library"; found = 1; exit }
		# Our stream callbacks only serve the library that calls them.
		if ($0 ~ / in (memory|file)_(read|seek|tell)\(/)
			next
		# Without a source file: part of the sanitizer runtime linked in.
		if ($0 !~ / [^ (]+\.(c|cc|cpp|h|hpp):[0-9]+/)
			next
		print "crestpack"; found = 1; exit
	}
	END { if (!found) print "unknown" }' "$1"
