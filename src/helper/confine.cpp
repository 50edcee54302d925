// Confinement of the decoding helper: the bounds, capabilities and system
// call filter it takes on itself once loaded.
#include "helper/confine.h"
#include "shared/helper_protocol.h"
#include "shared/resource_limits.h"
#include "shared/sanitizer_build.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {

// Root's helper would keep every capability: locking memory past its
// limit, raising limits, and more. The bounding set can only be emptied
// with CAP_SETPCAP; without it there are no capabilities to lose.
int drop_capabilities(void)
{
	for (int cap = 0; cap < 64; cap++)
		if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && (errno == EINVAL || errno == EPERM))
			break;   // past the last capability this kernel knows, or none to drop
	prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
	return syscall(SYS_capset, &header, none) == 0;
}

// (argument & mask) == value
scmp_arg_cmp arg_masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
	scmp_arg_cmp cmp = {};
	cmp.arg = arg;
	cmp.op = SCMP_CMP_MASKED_EQ;
	cmp.datum_a = mask;
	cmp.datum_b = value;
	return cmp;
}

scmp_arg_cmp arg_equals(unsigned arg, scmp_datum_t value)
{
	return arg_masked(arg, ~(scmp_datum_t)0, value);
}

int allow_if(scmp_filter_ctx ctx, int sys, std::initializer_list<scmp_arg_cmp> args)
{
	return seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, sys, (unsigned)args.size(), args.begin());
}

// The filter of a helper, or with `as_template` of the template it is
// forked from, which may also fork helpers and let each take its own
// socket, bounds and filter before that filter holds it.
int build_filter(scmp_filter_ctx ctx, int sock, bool as_template, pid_t self, bool threads)
{
	int rc = 0;
	// Reading the files handed over, and what glibc, the C++ runtime and
	// the decoders need on the way: locks, signal masks, clocks and exit.
	static const int allowed[] = {
		SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(lseek),
		SCMP_SYS(close), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk),
		SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(clock_gettime),
		SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(sched_yield),
		SCMP_SYS(sched_getaffinity), SCMP_SYS(getpid), SCMP_SYS(gettid),
		SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(exit), SCMP_SYS(exit_group),
	};
	for (int sys : allowed)
		rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sys, 0);

	// Memory, never executable, never locked.
	rc |= allow_if(ctx, SCMP_SYS(mmap), {arg_masked(2, PROT_EXEC, 0), arg_masked(3, MAP_LOCKED, 0)});
	rc |= allow_if(ctx, SCMP_SYS(mprotect), {arg_masked(2, PROT_EXEC, 0)});
	// glibc returns freed memory and thread stacks with MADV_DONTNEED;
	// other advice (MADV_HWPOISON among it) fails.
	rc |= allow_if(ctx, SCMP_SYS(madvise), {arg_equals(2, MADV_DONTNEED)});
	// The futex operations of locks and condition variables.
	constexpr scmp_datum_t FUTEX_OP_MASK = FUTEX_CMD_MASK & 0xFFFFFFFF;
	for (int op : {FUTEX_WAIT, FUTEX_WAKE, FUTEX_REQUEUE, FUTEX_CMP_REQUEUE, FUTEX_WAKE_OP,
	               FUTEX_WAIT_BITSET, FUTEX_WAKE_BITSET})
		rc |= allow_if(ctx, SCMP_SYS(futex), {arg_masked(1, FUTEX_OP_MASK, (scmp_datum_t)op)});

	// Only the program's socket is written to and received from.
	rc |= allow_if(ctx, SCMP_SYS(write), {arg_equals(0, (scmp_datum_t)sock)});
	rc |= allow_if(ctx, SCMP_SYS(recvmsg), {arg_equals(0, (scmp_datum_t)sock)});
	// abort() raises SIGABRT at itself: the one signal a helper may send,
	// forked or exec'd, and only at itself. Any other (a SIGKILL that
	// would read as a kill from outside, a SIGSTOP that would spend the
	// wall allowance) fails.
	rc |= allow_if(ctx, SCMP_SYS(tgkill),
	               {arg_equals(0, (scmp_datum_t)self), arg_equals(2, SIGABRT)});

	// No decoder starts programs, talks to the network, looks into other
	// processes or reconfigures the system: a helper that tries has been
	// subverted, and ends at once. Everything else not listed above fails
	// with EPERM, which libraries take in their stride.
	static const int fatal[] = {
		// No threads either: the helper starts with its decoders' thread
		// pools at one thread (OMP_NUM_THREADS=1), so a thread, which
		// would hold a process slot, is a subverted decoder's; but for a
		// renderer's own (below).
		SCMP_SYS(clone), SCMP_SYS(clone3),
		SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
		SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
		SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(sendto),
		SCMP_SYS(sendmsg), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
		SCMP_SYS(process_vm_writev), SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(setuid),
		SCMP_SYS(setgid), SCMP_SYS(setreuid), SCMP_SYS(setregid), SCMP_SYS(setresuid),
		SCMP_SYS(setresgid), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root),
		SCMP_SYS(chroot), SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(bpf),
		SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd), SCMP_SYS(keyctl), SCMP_SYS(add_key),
		SCMP_SYS(request_key), SCMP_SYS(init_module), SCMP_SYS(finit_module),
		SCMP_SYS(delete_module), SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load),
		SCMP_SYS(io_uring_setup), SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at),
		SCMP_SYS(reboot), SCMP_SYS(swapon), SCMP_SYS(swapoff), SCMP_SYS(iopl),
		SCMP_SYS(ioperm), SCMP_SYS(personality), SCMP_SYS(pkey_mprotect),
	};
	bool own_clone = as_template || threads;
	for (int sys : fatal)
		if (!own_clone || (sys != SCMP_SYS(clone) && sys != SCMP_SYS(clone3)))
			rc |= seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, sys, 0);
	if (threads) {
		// A renderer's thread pool: a thread shares the process's
		// memory, clocks and limits, so every bound still holds it. A
		// clone that is not a thread is a process, and fatal as above;
		// clone3, whose flags a filter cannot read, fails as unknown,
		// and glibc falls back to clone.
		constexpr scmp_datum_t THREAD_FLAGS = CLONE_VM | CLONE_THREAD;
		rc |= allow_if(ctx, SCMP_SYS(clone), {arg_masked(0, THREAD_FLAGS, THREAD_FLAGS)});
		scmp_arg_cmp process = arg_masked(0, CLONE_THREAD, 0);
		rc |= seccomp_rule_add_array(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1, &process);
		rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
		rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(getrandom), 0);
		// The renderer's font lookup asks whether a font file it loaded
		// before the filter may still be read, and takes a refusal for
		// a missing font: every such question is answered yes, which
		// tells nothing of any file, and opens none.
		for (int sys : {SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2)})
			rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(0), sys, 0);
		return rc;
	}
	if (!as_template)
		return rc;

	// The template forks helpers with the program as their parent, and
	// nothing else; each new helper then moves its socket into place,
	// closes the template's, sets its limits and name, drops what it
	// holds and adds the helper's filter (helper/start.cpp).
	rc |= seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone3), 0);
	constexpr scmp_datum_t FORK_FLAGS = CLONE_PARENT | SIGCHLD;
	rc |= allow_if(ctx, SCMP_SYS(clone), {arg_equals(0, FORK_FLAGS)});
	scmp_arg_cmp other_flags = {};
	other_flags.arg = 0;
	other_flags.op = SCMP_CMP_NE;
	other_flags.datum_a = FORK_FLAGS;
	rc |= seccomp_rule_add_array(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1, &other_flags);
	static const int helper_start[] = {
		SCMP_SYS(dup2), SCMP_SYS(close_range), SCMP_SYS(getppid), SCMP_SYS(prctl),
		SCMP_SYS(prlimit64), SCMP_SYS(capset), SCMP_SYS(seccomp), SCMP_SYS(shmat),
	};
	for (int sys : helper_start)
		rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sys, 0);
	rc |= allow_if(ctx, SCMP_SYS(recvfrom), {arg_equals(0, (scmp_datum_t)sock)});
	// Every helper inherits this filter under its own, which lets it
	// signal only itself: so that a decoder's abort() ends a forked helper
	// with SIGABRT, as it does an exec'd one, this lets SIGABRT through
	// to any process, and no other signal but to the template itself.
	rc |= allow_if(ctx, SCMP_SYS(tgkill), {arg_equals(2, SIGABRT)});
	return rc;
}

} // namespace

void helper_set_own_bounds(unsigned long long address_space)
{
	struct rlimit none = {0, 0};
	setrlimit(RLIMIT_FSIZE, &none);   // nothing is written to any file
	lower_limit(RLIMIT_NOFILE, HELPER_DESCRIPTORS);
	if (!SANITIZER_BUILD)
		lower_limit(RLIMIT_AS, address_space);
}

namespace {

// Drops every capability and sets no_new_privs.
bool drop_privileges(void)
{
	return drop_capabilities() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// The filter needs the seccomp() call (API level 3: killing the whole
// process). Kernels before 4.14 lack it, and so does valgrind, which
// would apply a filter loaded the old way to itself.
bool have_filters(void)
{
	return seccomp_api_get() >= 3;
}

// A new filter context with the rules of a helper (or of the template)
// whose process id is `self`, or null.
scmp_filter_ctx new_filter(int sock, bool as_template, pid_t self, bool threads = false)
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
	if (!ctx)
		return nullptr;
	// Every call the helper makes passes the filter: a binary tree of
	// system call numbers, not a list of some eighty.
	// A helper whose renderer runs threads may have one still running
	// from its loading: the filter holds every thread of the process.
	if (threads && seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0) {
		seccomp_release(ctx);
		return nullptr;
	}
	if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
	    build_filter(ctx, sock, as_template, self, threads) != 0) {
		seccomp_release(ctx);
		return nullptr;
	}
	return ctx;
}

helper_confinement confine(int sock, bool with_filter, bool as_template, bool threads = false)
{
	if (!drop_privileges())
		return HELPER_NOT_CONFINED;
	if (!with_filter || !have_filters())
		return HELPER_UNFILTERED;
	scmp_filter_ctx ctx = new_filter(sock, as_template, getpid(), threads);
	if (!ctx)
		return HELPER_NOT_CONFINED;
	int rc = seccomp_load(ctx);
	seccomp_release(ctx);
	return rc == 0 ? HELPER_FILTERED : HELPER_NOT_CONFINED;
}

// Stands for the helper's own process id in a filter made ahead: no
// process has it (pids stop at 2^22).
constexpr uint32_t SELF_TO_COME = 0x7ffffff0;

} // namespace

helper_confinement helper_confine(int sock, bool with_filter, bool threads)
{
	return confine(sock, with_filter, false, threads);
}

helper_confinement helper_confine_template(int sock, bool with_filter)
{
	return confine(sock, with_filter, true);
}

bool helper_filter_prepare(helper_filter *f, int sock)
{
	*f = helper_filter{};
	if (!have_filters())
		return false;
	scmp_filter_ctx ctx = new_filter(sock, false, (pid_t)SELF_TO_COME);
	if (!ctx)
		return false;
	// The program libseccomp would load, through a pipe, which is all its
	// export takes.
	int p[2];
	bool ok = pipe2(p, O_CLOEXEC) == 0;
	if (ok) {
		ok = seccomp_export_bpf(ctx, p[1]) == 0;
		close(p[1]);
		ssize_t n = ok ? read(p[0], f->code, sizeof f->code) : -1;
		char more;
		ok = n > 0 && n % sizeof(sock_filter) == 0 && read(p[0], &more, 1) == 0;
		close(p[0]);
		f->length = ok ? (int)(n / (ssize_t)sizeof(sock_filter)) : 0;
	}
	seccomp_release(ctx);
	// Exactly one comparison with the process id to come, which the
	// helper fills in.
	int places = 0;
	for (int i = 0; i < f->length; i++)
		places += f->code[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && f->code[i].k == SELF_TO_COME;
	if (!ok || places != 1)
		f->length = 0;
	return f->length > 0;
}

helper_confinement helper_confine_prepared(const helper_filter *f, int sock)
{
	if (f->length == 0)
		return helper_confine(sock);
	if (!drop_privileges())
		return HELPER_NOT_CONFINED;
	helper_filter mine = *f;
	for (int i = 0; i < mine.length; i++)
		if (mine.code[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && mine.code[i].k == SELF_TO_COME)
			mine.code[i].k = (uint32_t)getpid();
	struct sock_fprog prog = {(unsigned short)mine.length, mine.code};
	if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
		return HELPER_NOT_CONFINED;
	return HELPER_FILTERED;
}
