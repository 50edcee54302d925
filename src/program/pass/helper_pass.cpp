// A pass over the file arguments with decoding helpers. It keeps the
// files in command-line order from the queue to the report, whatever the
// helpers do, and decides from what happened who pays for a failure.
#include "program/pass/helper_pass.h"
#include "program/pass/blame.h"
#include "program/pass/file_queue.h"
#include "program/pass/image_file.h"
#include "program/pass/supervisor.h"
#include "program/run/usable_cores.h"
#include "program/helpers/template.h"
#include "program/helpers/watch.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

namespace {

// The largest answer of any kind of helper.
constexpr size_t LARGEST_ANSWER_BYTES =
    HELPER_ANSWER_BYTES > FIT_ANSWER_BYTES ? HELPER_ANSWER_BYTES : FIT_ANSWER_BYTES;

// A run of fewer files opens them on the thread that hands them over.
constexpr int OPENER_LEAST_FILES = 2 * HELPER_BATCH_FILES;

// The answer slots a run of `files` files can use in a helper.
int slots_for(int files)
{
	return files < 1 ? 1 : files < HELPER_SLOTS ? files : HELPER_SLOTS;
}

} // namespace

// How many helpers pay for themselves in a run of `files` files on `cores`
// cores. The template forks them one after another, so each starts a
// little later than the one before: with h helpers the last starts about
// h forks in, and the files split h ways. As measured on small logos on
// 15 cores (bench/curve.sh), the wall time is lowest from about
// sqrt(files / 33) helpers to a few more, which cost more CPU time for
// nothing: one up to 131 files (a run with one helper execs it, without
// the template), three at 300, five at 1,000, nine at 3,000. About one
// core in six is left to the program's own two threads and the template.
int helpers_for(int cores, int files)
{
	constexpr int FILES_A_SQUARE = 33;
	int by_cores = cores - cores / 6;
	int by_size = 1;
	while (by_size < MOST_HELPERS && (by_size + 1) * (by_size + 1) * FILES_A_SQUARE <= files)
		by_size++;
	if (by_cores < 1)
		by_cores = 1;
	return by_cores < by_size ? by_cores : by_size;
}

namespace {

// The first helper of a run that execs it (prepare_pass()), exec'd as the
// pass is planned, so that it loads while the output and the files are
// opened; the pass takes it as its first.
helper_process early_helper;
bool have_early_helper = false;

void stop_early_helper()
{
	if (have_early_helper)
		helper_stop(&early_helper);
	have_early_helper = false;
}

struct helper_pass {
	pass_reporter reporter;
	file_queue queue;
	file_opener opener;
	helper_supervisor helpers[MOST_HELPERS];
	int most_helpers = 1;      // at work at once
	// Places for helpers: most_helpers, and more for helpers that start
	// beside those that hold up their files (within the usable cores),
	// unless the most at once were given as a cap.
	int places = 1;
	int more_helpers = 1;      // 0 once a helper past the first could not be started
	bool exec_first = false;   // as the plan says, until the first helper starts
	bool freed_descriptors = false;   // helpers ended for want of descriptors, no answer since
	int refusals = 0;          // requests refused for want of room, no answer since
	int processed = 0;
	// Answers taken ahead of their turn (ANSWER_KEPT), `answer_bytes` each
	// by the file's place in the queue's ring, made when first needed;
	// without a block for a file given up.
	std::unique_ptr<unsigned char[]> kept;
	size_t answer_bytes = HELPER_ANSWER_BYTES;
	bool kept_block[QUEUE_FILES];
};

// Reports what became of one file. Returns 1 when it counts as processed.
int report_file(helper_pass *p, const char *arg, int outcome, const unsigned char *answer)
{
	return p->reporter.report(p->reporter.ctx, arg, outcome, answer);
}

// Whether the pass's output can no longer be written.
bool output_failed(const helper_pass *p)
{
	return p->reporter.failed && p->reporter.failed(p->reporter.ctx);
}

// An answer came from helper `s`: the shortages counted since the last
// one (sends refused, helpers ended to free descriptors) are over.
void answer_came(helper_pass *p, helper_supervisor *s)
{
	s->failed_sends = 0;
	p->freed_descriptors = false;
	p->refusals = 0;
}

// Reports the oldest file of the queue and takes it off.
void finish_file(helper_pass *p, int outcome, const unsigned char *block)
{
	p->processed += report_file(p, queue_at(&p->queue, 0).arg, outcome, block);
	queue_pop(&p->queue);
}

// Where the answer to the i-th file of the queue is kept, or null when no
// memory could be had for it: the answer then waits in the helper's slot.
unsigned char *kept_answer(helper_pass *p, int i)
{
	if (!p->kept)
		p->kept.reset(new (std::nothrow) unsigned char[QUEUE_FILES * p->answer_bytes]);
	if (!p->kept)
		return nullptr;
	return p->kept.get() + (size_t)queue_ring_place(&p->queue, i) * p->answer_bytes;
}

// Applies a verdict to the i-th file of the queue: one given up is
// reported at once when it is the oldest, and kept for its turn otherwise
// (or, with no memory for it, struck again when its turn comes).
void apply_blame(helper_pass *p, blame_verdict verdict, int i = 0)
{
	pending_file &f = queue_at(&p->queue, i);
	if (verdict == BLAME_GIVE_UP || (verdict == BLAME_STRIKE && ++f.strikes >= MOST_STRIKES)) {
		if (i == 0) {
			finish_file(p, LOGO_NOT_LOADABLE, nullptr);
			return;
		}
		if (unsigned char *kept = kept_answer(p, i)) {
			kept[0] = LOGO_NOT_LOADABLE;
			p->kept_block[queue_ring_place(&p->queue, i)] = false;
			f.helper = ANSWER_KEPT;
		}
	}
}

// Reports the oldest file, whose answer was kept.
void finish_kept(helper_pass *p)
{
	unsigned char *kept = kept_answer(p, 0);
	finish_file(p, kept[0], p->kept_block[queue_ring_place(&p->queue, 0)] ? kept + 1 : nullptr);
}

// No helper can be had: every file left is reported, none decoded. A file
// that cannot be opened is "not an image" whether it was opened into the
// queue before or is tried now, unless for want of descriptors: that is
// the run's shortage, and the file could not be loaded.
void give_up(helper_pass *p, int err)
{
	if (p->reporter.no_helper)
		p->reporter.no_helper(p->reporter.ctx, err);
	file_queue *q = &p->queue;
	queue_stop_opener(q);
	while (q->count > 0) {
		report_file(p, queue_at(q, 0).arg,
		             queue_at(q, 0).fd >= 0 ? LOGO_NOT_LOADABLE : LOGO_NOT_AN_IMAGE, nullptr);
		queue_pop(q);
	}
	for (; q->next_file < q->files.count; q->next_file++) {
		const char *arg = q->files.names[q->next_file];
		int fd;
		long size;
		int opened = open_image(arg, &fd, &size);
		bool shortage = !opened && (errno == EMFILE || errno == ENFILE);
		if (opened)
			close(fd);
		report_file(p, arg, opened || shortage ? LOGO_NOT_LOADABLE : LOGO_NOT_AN_IMAGE, nullptr);
	}
}

int running_helpers(const helper_pass *p)
{
	int n = 0;
	for (int k = 0; k < p->places; k++)
		n += p->helpers[k].have_helper;
	return n;
}

// Whether some running helper could take the oldest file: one with
// nothing in hand (a helper is handed files in queue order only).
bool helper_is_free(const helper_pass *p)
{
	for (int k = 0; k < p->places; k++) {
		const helper_supervisor &s = p->helpers[k];
		if (s.have_helper && !s.retiring && s.helper.sent == s.helper.taken)
			return true;
	}
	return false;
}

// Files no helper has yet: those in the queue, and the file arguments not
// yet opened.
int files_waiting(file_queue *q)
{
	int n = q->files.count - q->next_file;
	for (int i = 0; i < q->count; i++)
		n += queue_at(q, i).helper < 0 && queue_at(q, i).fd >= 0;
	return n;
}

// Starts helper `k` when none runs, trying again while the system is short
// of resources, and beside it as many more as the files waiting call for,
// a batch and more each: all load (most of a start's cost) at once.
int start_first_helpers(helper_pass *p, int k)
{
	file_queue *q = &p->queue;
	helper_supervisor *first = &p->helpers[k];
	helper_kind kind = first->kind;
	if (p->exec_first)
		first->kind = HELPER_EXECED;
	p->exec_first = false;
	// As many more as the files waiting call for, a batch and more each.
	int waiting = files_waiting(q);
	int end = k + 1;
	while (p->more_helpers && end < p->most_helpers && waiting > HELPER_BATCH_FILES * (end - k))
		end++;
	int launched = 1;
	if (have_early_helper) {
		first->helper = early_helper;
		have_early_helper = false;
	} else {
		// Their regions are made while the template loads: each fork then
		// follows the one before at once.
		if (end > k + 1)
			helper_regions_prepare(end - k, first->answer_bytes, first->slots);
		launched = supervisor_launch(first, q);
	}
	first->kind = kind;
	if (!launched) {
		helper_regions_release();
		return 0;
	}
	int last = k;
	for (int j = k + 1; j < end; j++) {
		if (p->helpers[j].have_helper)
			continue;
		if (!supervisor_launch(&p->helpers[j], q, 1)) {
			p->more_helpers = 0;
			break;
		}
		last = j;
	}
	helper_regions_release();
	if (!supervisor_ready(first)) {
		int err = errno;
		for (int j = k + 1; j <= last; j++)
			if (!p->helpers[j].have_helper)
				helper_stop(&p->helpers[j].helper);
		errno = err;
		return 0;
	}
	for (int j = k + 1; j <= last; j++)
		if (!p->helpers[j].have_helper && !supervisor_ready(&p->helpers[j]))
			p->more_helpers = 0;
	return 1;
}

// Whether helper `s` runs and decodes at its pace: not one that holds up
// its file (helper_holds_up()), which may spend its allowance on it, nor
// one on its way out with files it will still answer (it was slow on one,
// had files taken back, or is retiring at half its lifetime CPU). One that
// failed counts until it is ended, which is soon.
bool at_work(const helper_supervisor &s)
{
	const helper_process &h = s.helper;
	return s.have_helper &&
	       (h.failed || !(s.retiring || h.slow_mark != 0 || helper_holds_up(&h)));
}

int working_helpers(const helper_pass *p)
{
	int n = 0;
	for (int k = 0; k < p->places; k++)
		n += at_work(p->helpers[k]);
	return n;
}

// Starts a helper when the files waiting call for one: the first when none
// runs, trying again while the system is short of resources; another,
// while fewer than the most are at work (at_work()), when more than a
// batch per working helper waits (a start costs about as much CPU time as
// decoding a hundred logos), or when the oldest file has none and every
// helper holds later files. So a helper that holds up its file, or is on
// its way out, has one started beside it in a place of its own, and slow
// files overlap whatever else the helpers do. A helper past the first
// that cannot be started is not tried again in the run: the system is
// short of processes or descriptors, and one helper does all the work as
// well. Returns 0, with errno set, when no helper runs.
int start_helpers(helper_pass *p)
{
	file_queue *q = &p->queue;
	for (int k = 0; k < p->places; k++)
		supervisor_retire_if_due(&p->helpers[k], q);
	int running = running_helpers(p);
	int working = working_helpers(p);
	for (int k = 0; k < p->places; k++) {
		helper_supervisor *s = &p->helpers[k];
		if (s->have_helper)
			continue;
		if (running == 0)
			return start_first_helpers(p, k);
		bool wanted = p->more_helpers && working < p->most_helpers &&
		              ((queue_at(q, 0).helper < 0 && !helper_is_free(p)) ||
		               files_waiting(q) > HELPER_BATCH_FILES * working);
		if (wanted && !supervisor_start(s, q, 1))
			p->more_helpers = 0;
		// One start a turn: the helpers running have files to decode
		// while the program waits for the next one to be ready.
		break;
	}
	return 1;
}

// Ends every helper: all are killed first, then each is reaped. At the
// end of the pass (`last`), the template is killed with them, so that all
// end together, and then reaped.
void stop_helpers(helper_pass *p, bool last = false)
{
	for (int k = 0; k < p->places; k++)
		if (p->helpers[k].have_helper)
			helper_kill(&p->helpers[k].helper);
	if (last)
		helper_template_kill();
	for (int k = 0; k < p->places; k++)
		supervisor_stop(&p->helpers[k], &p->queue);
	if (last)
		helper_template_stop();
}

// The place in the queue of the oldest file helper `s` has and has not
// answered, or -1 when it has none; in constant time as the pass goes.
int oldest_unanswered(helper_pass *p, helper_supervisor *s)
{
	file_queue *q = &p->queue;
	int i = s->next_answer > q->popped ? (int)(s->next_answer - q->popped) : 0;
	while (i < q->count && queue_at(q, i).helper != s->id)
		i++;
	s->next_answer = q->popped + i;
	return i < q->count ? i : -1;
}

// Takes back the files that any helper slow on one holds behind it
// (supervisor_take_back_if_slow()), and looks after the helpers that do
// not have the oldest file. While that file is held up (helper_holds_up()), one whose answers fill its slots
// has them taken and kept, so that it goes on decoding while the oldest
// file spends its allowance: slow files then overlap, as far as the queue
// reaches. (Otherwise its answers wait in its slots for their turn, which
// comes soon, and the program's memory for kept answers is never
// touched.) One that failed, once its end is known, has the answers it
// gave taken, and the file it failed pays at once; the others it had go
// to another helper.
void keep_answers_ahead(helper_pass *p)
{
	file_queue *q = &p->queue;
	int owner = q->count > 0 ? queue_at(q, 0).helper : -1;
	bool held_up = owner >= 0 && owner < MOST_HELPERS && p->helpers[owner].have_helper &&
	               helper_holds_up(&p->helpers[owner].helper);
	for (int k = 0; k < p->places; k++) {
		helper_supervisor *s = &p->helpers[k];
		helper_process &h = s->helper;
		supervisor_take_back_if_slow(s, q);
		if (!s->have_helper || k == owner)
			continue;
		// Full, or with all it has answered and files before its last
		// to be handed over, which it can take once it has nothing left.
		bool full = HELPER_SLOTS - (int)(h.sent - h.taken) < HELPER_BATCH_FILES;
		bool idle = h.finished_seen == h.sent && h.sent != h.taken &&
		            queue_first_free(q) < s->after_last - q->popped;
		// One on its way out once its answers are taken, so that its place
		// is free for a helper at work.
		bool leaving = h.slow_mark != 0 || h.taken_back != 0 || s->retiring;
		if (!((held_up && (full || idle || leaving)) || h.failed) || !helper_end_known(&h))
			continue;
		int i;
		while (h.taken < h.finished_seen && (i = oldest_unanswered(p, s)) > 0) {
			unsigned char *kept = kept_answer(p, i);
			if (!kept)
				break;
			if (!helper_take(&h, kept)) {
				helper_failure f = supervisor_failed(s, q, HELPER_BROKE, 1);
				apply_blame(p, blame_helper_failure(f), i);
				break;
			}
			p->kept_block[queue_ring_place(q, i)] = true;
			queue_at(q, i).helper = ANSWER_KEPT;
			answer_came(p, s);
		}
		if (!s->have_helper || !h.failed)
			continue;
		i = oldest_unanswered(p, s);
		if (i > 0) {
			helper_failure f = supervisor_failed(s, q, (helper_event)h.failure, h.failure_busy);
			apply_blame(p, blame_helper_failure(f), i);
		} else if (i < 0) {
			supervisor_stop(s, q);
		}
	}
}

// Waits for the answer to the oldest file from helper `s`, which has it,
// looking after the other helpers' deadlines meanwhile, and reports it,
// or decides who pays for a failure. Returns with nothing taken when
// another helper has answered a request whole first, so that it is handed
// more files before it sits idle.
void take_answer(helper_pass *p, helper_supervisor *s)
{
	helper_process *running[MOST_HELPERS];
	int n = 0;
	for (int k = 0; k < p->places; k++)
		if (p->helpers[k].have_helper)
			running[n++] = &p->helpers[k].helper;
	int busy;
	helper_event e = helper_wait(&s->helper, &busy, running, n, true);
	if (e == HELPER_OTHER_READY)
		return;
	unsigned char answer[LARGEST_ANSWER_BYTES];
	if (e != HELPER_ANSWERED) {
		apply_blame(p, blame_helper_failure(supervisor_failed(s, &p->queue, e, busy)));
	} else if (!helper_take(&s->helper, answer)) {
		apply_blame(p, blame_helper_failure(supervisor_failed(s, &p->queue, HELPER_BROKE, 1)));
	} else {
		answer_came(p, s);
		finish_file(p, answer[0], answer + 1);
	}
}

// Whether a request was refused for want of what the user or the system
// has (descriptors in flight for the user, buffers, memory): the run's
// shortage, never a file's.
bool refused_for_want(int err)
{
	return err == ETOOMANYREFS || err == ENOBUFS || err == ENOMEM || err == EMFILE ||
	       err == ENFILE;
}

// After a request refused for want of room, waits a while for it (10 ms,
// 20 ms, ... 160 ms), so that descriptors in flight elsewhere can land.
// Returns false once REFUSED_SEND_TRIES refusals came with no answer
// between them: the run then gives up, for want of them.
constexpr int REFUSED_SEND_TRIES = 5;

bool wait_for_room(helper_pass *p)
{
	if (++p->refusals > REFUSED_SEND_TRIES)
		return false;
	usleep(10000u << (p->refusals - 1));
	return true;
}

// Files go to the helpers in command-line order, a batch at a time, and
// their answers come back in that order, whichever helper had them: the
// oldest file's answer is always the one waited for. So messages and
// outputs are the same however many helpers run.
pass_result pass_all(helper_pass *p)
{
	file_queue *q = &p->queue;
	pass_result result = PASS_DONE;
	for (;;) {
		queue_fill(q);
		if (q->count == 0 && q->shortage != 0) {
			// The helpers' sockets hold what descriptors there are: they
			// are ended, once, so that the file opens and a helper starts
			// beside it, or says why not.
			if (!p->freed_descriptors && running_helpers(p) > 0) {
				p->freed_descriptors = true;
				stop_helpers(p);
				continue;
			}
			helper_template_stop();
			give_up(p, q->shortage);
			result = PASS_NO_HELPER;
			break;
		}
		if (q->count == 0)
			break;
		if (queue_at(q, 0).fd < 0 || queue_at(q, 0).helper == ANSWER_KEPT) {
			if (queue_at(q, 0).fd < 0)
				finish_file(p, LOGO_NOT_AN_IMAGE, nullptr);
			else
				finish_kept(p);
			if (output_failed(p))
				break;
			continue;
		}
		if (!start_helpers(p)) {
			give_up(p, errno);
			result = PASS_NO_HELPER;
			break;
		}
		int running = running_helpers(p);
		// A pipe is the oldest file only once every file before it is
		// answered, and none after it is handed over: every helper is
		// idle, and the program reads it.
		helper_supervisor *first = nullptr;
		for (int k = 0; k < p->places && !first; k++)
			if (p->helpers[k].have_helper)
				first = &p->helpers[k];
		if (!supervisor_buffer_pipe(first, q)) {
			finish_file(p, LOGO_NOT_LOADABLE, nullptr);
			if (output_failed(p))
				break;
			continue;
		}
		keep_answers_ahead(p);
		bool send_failed = false;
		int shortage = 0;
		for (int k = 0; k < p->places && !send_failed; k++) {
			helper_supervisor *s = &p->helpers[k];
			send_result sent = supervisor_send(s, q);
			if (sent == SEND_DONE)
				continue;
			// Nothing could be handed to a helper that has nothing. When
			// the oldest file waits for it, a request refused for want of
			// room (descriptors in flight for the user, buffers) is the
			// run's: tried again a few times, then given up, no file
			// paying; otherwise that file pays as it would for a helper
			// that failed it. A helper that has gone while the oldest
			// file is another's is ended, and one refused is tried again
			// later.
			if (queue_at(q, 0).helper < 0) {
				int err = errno;
				if (sent == SEND_REFUSED && refused_for_want(err)) {
					supervisor_stop(s, q);
					if (!wait_for_room(p))
						shortage = err;
				} else if (sent == SEND_REFUSED) {
					supervisor_stop(s, q);
					apply_blame(p, blame_failed_send(++s->failed_sends));
				} else {
					helper_failure f = supervisor_failed(s, q, HELPER_DIED, 0);
					apply_blame(p, blame_helper_failure(f));
				}
				send_failed = true;
			} else if (sent == SEND_GONE) {
				supervisor_stop(s, q);
			}
		}
		if (shortage != 0) {
			give_up(p, shortage);
			result = PASS_NO_HELPER;
			break;
		}
		// A helper retired on the way (its answers taken while the oldest
		// file is held up, or its last given): its place is filled before
		// the wait, which may be long.
		for (int k = 0; k < p->places; k++)
			supervisor_retire_if_due(&p->helpers[k], q);
		if (!send_failed && running_helpers(p) < running && files_waiting(q) > 0 &&
		    working_helpers(p) < p->most_helpers)
			continue;
		if (!send_failed) {
			int owner = queue_at(q, 0).helper;
			if (owner >= 0)
				take_answer(p, &p->helpers[owner]);
			else
				// Only after a failure, when no helper could be started
				// for the oldest file and every one holds later files:
				// they start again, so that nothing waits on it.
				stop_helpers(p);
		}
		if (output_failed(p))
			break;
	}
	stop_helpers(p, true);
	while (q->count > 0)
		queue_pop(q);
	queue_stop_opener(q);
	return output_failed(p) ? PASS_WRITE_FAILED : result;
}

} // namespace

void abandon_pass(void)
{
	helper_regions_release();
	stop_early_helper();
	helper_template_stop();
}

pass_plan prepare_pass(const file_arguments &files, const helper_settings &helpers, int count)
{
	// A run that fits in one request, or that has one helper, needs one:
	// exec'd now, it is ready sooner than the template and a helper forked
	// from it, and the template starts only once a helper has failed. A
	// larger run starts the template at once, so that it loads while the
	// output and the first files are opened.
	pass_plan plan;
	plan.files = files;
	plan.helpers = helpers;
	plan.helpers_count = count;
	stop_early_helper();
	bool one_helper = helpers.most == 0 && count == 1;
	// Under a low descriptor limit nothing starts ahead: the archive and
	// the first file are opened first, which a helper's or the template's
	// socket and pidfd would leave no descriptor for.
	bool ahead = descriptors_left() > DESCRIPTOR_RESERVE;
	if (!helpers.exec_each) {
		if ((files.count <= HELPER_BATCH_FILES || one_helper) && !helpers.fork_each) {
			plan.exec_first = true;
			// Tried again by the pass, where it can wait, when it fails.
			have_early_helper =
			    ahead && helper_launch(&early_helper, helpers.program, helpers.arg,
			                           HELPER_EXECED, helpers.answer_bytes,
			                           slots_for(files.count));
		} else if (ahead) {
			helper_template_prepare(helpers.program, helpers.arg);
		}
	}
	return plan;
}

pass_result run_pass(const pass_plan &plan, int helpers, const pass_reporter &reporter,
                     int *processed)
{
	// Large (its queue): not on the stack.
	static helper_pass pass;
	pass.reporter = reporter;
	pass.processed = 0;
	pass.more_helpers = 1;
	pass.freed_descriptors = false;
	pass.refusals = 0;
	pass.exec_first = plan.exec_first;
	pass.answer_bytes = plan.helpers.answer_bytes;
	int most = plan.helpers.most > 0 ? plan.helpers.most : helpers;
	pass.most_helpers = most < 1 ? 1 : most > MOST_HELPERS ? MOST_HELPERS : most;
	queue_start(&pass.queue, plan.files, pass.most_helpers);
	// Under a low descriptor limit, no more helpers than have a batch
	// each to decode.
	int fed = pass.queue.capacity / HELPER_BATCH_FILES;
	if (pass.most_helpers > fed)
		pass.most_helpers = fed < 1 ? 1 : fed;
	// Places beside those for helpers that hold up their files: as many as
	// there are cores, and within the descriptors; none where the most
	// helpers at once were given (the user's -j, say): that is a cap.
	int beside = usable_cores() < fed ? usable_cores() : fed;
	if (beside > MOST_HELPERS)
		beside = MOST_HELPERS;
	if (plan.helpers.most > 0)
		beside = 0;
	pass.places = pass.most_helpers > beside ? pass.most_helpers : beside;
	// Files are opened on a thread of their own in a run large enough to
	// pay for it, where it has a core of its own to run on.
	if (plan.files.count > OPENER_LEAST_FILES && usable_cores() > 1)
		queue_start_opener(&pass.queue, &pass.opener, pass.most_helpers);
	for (int k = 0; k < MOST_HELPERS; k++) {
		supervisor_init(&pass.helpers[k], k);
		pass.helpers[k].program = plan.helpers.program;
		pass.helpers[k].program_arg = plan.helpers.arg;
		pass.helpers[k].answer_bytes = plan.helpers.answer_bytes;
		pass.helpers[k].slots = slots_for(plan.files.count);
		pass.helpers[k].kind = plan.helpers.exec_each ? HELPER_EXECED : HELPER_FORKED;
	}
	pass_result result = pass_all(&pass);
	pass.kept.reset();
	abandon_pass();
	*processed = pass.processed;
	return result;
}
