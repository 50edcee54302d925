// The program's record of one decoding helper: its process, its socket,
// the memory it answers in, what has been handed over and taken, and its
// charge (program/helpers/charge.h). The launch fills it in (launch.h), the
// channel moves files through it (channel.h).
#ifndef CRESTPACK_HELPER_PROCESS_H
#define CRESTPACK_HELPER_PROCESS_H

#include "shared/helper_protocol.h"

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <ctime>

struct helper_process {
	pid_t pid = -1;
	int sock = -1;
	helper_shared *shared = nullptr;
	size_t answer_bytes = HELPER_ANSWER_BYTES;   // each slot's, as its kind answers
	bool region_is_file = false;  // `shared` maps a memory file, not System V memory
	clockid_t cpu_clock = 0;
	int filtered = 0;            // confined with the system call filter
	uint32_t sent = 0;           // files handed over
	uint32_t taken = 0;          // answers taken
	uint32_t requests = 0;       // requests handed over
	uint32_t wake_ups = 0;       // wake-up bytes received: one a request at most
	uint32_t started_seen = 0;   // the counters as last seen: they only grow
	uint32_t finished_seen = 0;
	// The files from this number on were taken back while it was slow on
	// the one before (helper_slow_on_one()): it answers none of them for
	// the pass. 0 when none were.
	uint32_t taken_back = 0;
	// The charge (charge_wall_ns) for which a wait told that the helper
	// holds up its file (helper_holds_up()): told once a charge.
	int64_t held_up_told_ns = -1;
	// The same, told while another helper was waited on.
	int64_t held_up_told_beside_ns = -1;
	int gone = 0;                // its socket has closed
	int broke = 0;               // it wrote more than the protocol allows
	// The charge (see above), kept by the program's looks and by the
	// backstop's signal handler, which the program blocks while it
	// changes these itself.
	uint32_t answered = 0;       // answers the charge has counted
	uint32_t last_request_files = 0;
	int64_t charge_cpu_ns = 0;   // when the oldest unanswered file's charge began
	int64_t charge_wall_ns = 0;
	int64_t idle_cpu_ns = -1;    // when it was first seen holding nothing unanswered
	int64_t seen_cpu_ns = 0;     // its CPU clock at the last look
	// The answer count up to which the helper's answers are kept when one
	// of them was slow; 0 when none was. It is retired once they are taken.
	volatile sig_atomic_t slow_mark = 0;
	volatile sig_atomic_t backstop_ended = 0;   // a helper_event, or 0
	volatile sig_atomic_t continued = 0;   // job control continues seen
	timer_t cpu_timer{};         // the backstop on its CPU clock
	int has_timer = 0;
	int watch = -1;              // its place among the watched helpers, or -1
	// A failure found while another helper was waited on: the helper was
	// ended then, and this is told once its oldest file's turn comes.
	int failed = 0;
	int failure = 0;             // a helper_event
	int failure_busy = 0;
	int killed = 0;              // the program killed it
	// Its socket closed: since when (monotonic clock), its CPU clock then,
	// and a descriptor that becomes readable when the process ends (-1
	// where none could be had). Reaped once it ended on its own.
	int64_t gone_at_ns = 0;
	int64_t gone_cpu_ns = -1;
	int pidfd = -1;
	int reaped = 0;
	// How it ended, once helper_stop() has reaped it: its wait status,
	// whether the program killed it, and its CPU time in all.
	int end_status = 0;
	int64_t end_cpu_ns = 0;
};

#endif
