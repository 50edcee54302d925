#!/bin/sh
# Says whose fault a sanitizer or fuzzer report shows (a crash, a timeout
# or an allocation past the limit), from its first stack frame of interest:
#
#   tests/fuzz/judge.sh REPORT    prints "crestpack", "library" or "unknown"
#
# Each frame is placed by the module it lies in, which run.sh has the
# sanitizer print on every frame ("(module+0xoffset)"):
#
#   - a shared object of the C and C++ runtime (libc, libm, libstdc++,
#     libgcc_s, the loader, the sanitizer runtime) is passed over;
#   - any other shared object (FreeImage, or a library under it) is "library";
#   - in the fuzz binary itself, a frame with a source file is crestpack's
#     code; one without is the sanitizer runtime, its interceptors (memset,
#     memcpy, ...) or the fuzzer, all passed over (by name as well, should
#     the runtime ever come with debugging information).
#
# In the sanitizer's default format a frame with a source file shows no
# module. Such a frame is crestpack's when its source path is absolute and
# outside /usr: Debian builds its libraries with relative source paths
# ("nptl/./nptl/pthread_kill.c"), and /usr/include holds the C++ library's
# inline code. Our stream callbacks only serve the library that calls them
# and are passed over. A timeout's stack is where the loop was when the
# alarm came, beneath the fuzzer's alarm handler, which is passed over by
# name. A report with no frame of interest (the input did not fail again
# when replayed alone) is "unknown", and so is an out-of-memory report for
# the whole process's size, whose stacks show where memory was taken, not
# who kept taking it.
awk '
	function ours(path) { return path ~ /^\// && path !~ /^\/usr\// }
	/ERROR: libFuzzer: out-of-memory \(used:/ { exit }
	/runtime error:/ {
		if (ours($1)) { print "crestpack"; found = 1; exit }
	}
	/^ +#[0-9]+ / {
		if ($0 ~ / in (memory_read|file_read|stream_seek|stream_tell)\(/)
			next
		if ($0 ~ / in (fuzzer::|__sanitizer|__asan|__ubsan|__lsan|__interceptor_)/)
			next
		source = ""
		if (match($0, / [^ (]+\.(c|cc|cpp|cxx|h|hpp|inc):[0-9]+/))
			source = substr($0, RSTART + 1, RLENGTH - 1)
		module = ""
		if (match($0, /\([^ ()]+\+0x[0-9a-f]+\)/))
			module = substr($0, RSTART + 1, RLENGTH - 2)
		sub(/\+0x[0-9a-f]+$/, "", module)
		if (module ~ /\.so(\.[0-9]+)*$/) {
			n = split(module, part, "/")
			if (part[n] ~ /^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|ld-linux.*|libclang_rt.*|libasan|libubsan)\.so/)
				next
			print "library"; found = 1; exit
		}
		if (module != "") {
			if (source != "") { print "crestpack"; found = 1; exit }
			next
		}
		if (source != "" && ours(source)) { print "crestpack"; found = 1; exit }
	}
	END { if (!found) print "unknown" }' "$1"
