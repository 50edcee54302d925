// The thread that opens the queue's image files ahead of it.
#include "program/pass/file_opener.h"
#include "program/pass/image_file.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Files it holds open, is opening or has still to close; with the lock.
int held(const file_opener *o)
{
	return o->count + (o->busy_file >= 0) + o->nclosing + o->being_closed;
}

// Closes the descriptors the queue is done with: the one way they are
// closed, by the opener or by the queue. Called and returns with the lock
// held, and lets it go while it closes. The rule: the descriptors leave
// the list under the lock and are counted in `being_closed` until closed,
// so no other close can reach them (a second close would take a
// descriptor number another file has been given since) and the budget
// still counts them.
void close_finished(file_opener *o)
{
	int fds[OPENER_FILES];
	int n = o->nclosing;
	for (int i = 0; i < n; i++)
		fds[i] = o->closing[i];
	o->nclosing = 0;
	o->being_closed += n;
	void (*hook)(file_opener *, int) = o->close_hook;
	pthread_mutex_unlock(&o->lock);
	for (int i = 0; i < n; i++) {
		if (hook)
			hook(o, fds[i]);
		else
			close(fds[i]);
	}
	pthread_mutex_lock(&o->lock);
	o->being_closed -= n;
	o->stalled = false;
	if (o->queue_waits)
		pthread_cond_broadcast(&o->opened);
}

// Closes what it has opened ahead; with the lock, or once it has ended.
void close_opened(file_opener *o)
{
	for (int i = 0; i < o->count; i++)
		if (o->ring[(o->head + i) % OPENER_FILES].fd >= 0)
			close(o->ring[(o->head + i) % OPENER_FILES].fd);
	o->head = o->count = 0;
}

void *opener_thread(void *arg)
{
	file_opener *o = static_cast<file_opener *>(arg);
	pthread_mutex_lock(&o->lock);
	while (!o->ending) {
		if (o->nclosing > 0) {
			close_finished(o);
			continue;
		}
		if (o->stalled || o->claim >= o->files.count || o->count >= OPENER_FILES ||
		    o->queue_count + held(o) >= o->capacity) {
			o->opener_waits = true;
			pthread_cond_wait(&o->work, &o->lock);
			o->opener_waits = false;
			continue;
		}
		int i = o->claim++;
		o->busy_file = i;
		pthread_mutex_unlock(&o->lock);
		opened_file f = {i, -1, 0, 0};
		bool opened = o->open_hook ? o->open_hook(o, i, &f.fd, &f.size)
		                           : open_image(o->files.names[i], &f.fd, &f.size);
		if (!opened)
			f.err = errno;
		pthread_mutex_lock(&o->lock);
		o->busy_file = -1;
		if (f.fd < 0 && (f.err == EMFILE || f.err == ENFILE)) {
			// Tried again once a descriptor is closed, unless the queue
			// takes it meanwhile.
			if (o->claim == i + 1)
				o->claim = i;
			o->stalled = true;
		} else {
			o->ring[(o->head + o->count) % OPENER_FILES] = f;
			o->count++;
		}
		if (o->queue_waits)
			pthread_cond_broadcast(&o->opened);
	}
	pthread_mutex_unlock(&o->lock);
	return nullptr;
}

void wake_opener(file_opener *o)
{
	if (o->opener_waits)
		pthread_cond_signal(&o->work);
}

} // namespace

int opener_start(file_opener *o, const file_arguments &files, int first, int capacity)
{
	o->files = files;
	o->claim = first;
	o->capacity = capacity;
	o->ending = o->stalled = o->opener_waits = o->queue_waits = false;
	o->busy_file = -1;
	o->head = o->count = o->nclosing = o->being_closed = o->queue_count = 0;
	// Every signal goes to the thread that handles it: the opener takes
	// none.
	sigset_t all, was;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &was);
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 256 << 10);
	o->running = pthread_create(&o->thread, &attr, opener_thread, o) == 0;
	pthread_attr_destroy(&attr);
	pthread_sigmask(SIG_SETMASK, &was, nullptr);
	return o->running;
}

void opener_stop(file_opener *o)
{
	if (!o->running)
		return;
	pthread_mutex_lock(&o->lock);
	o->ending = true;
	pthread_cond_signal(&o->work);
	pthread_mutex_unlock(&o->lock);
	pthread_join(o->thread, nullptr);
	o->running = false;
	pthread_mutex_lock(&o->lock);
	close_opened(o);
	close_finished(o);
	pthread_mutex_unlock(&o->lock);
}

opener_answer opener_take(file_opener *o, int file_index, int queue_count, bool wait,
                          opened_file *file)
{
	pthread_mutex_lock(&o->lock);
	opener_answer answer;
	for (;;) {
		// (None before it, as the queue takes them in order.)
		while (o->count > 0 && o->ring[o->head].file_index < file_index) {
			if (o->ring[o->head].fd >= 0)
				close(o->ring[o->head].fd);
			o->head = (o->head + 1) % OPENER_FILES;
			o->count--;
		}
		if (o->count > 0 && o->ring[o->head].file_index == file_index) {
			*file = o->ring[o->head];
			o->head = (o->head + 1) % OPENER_FILES;
			o->count--;
			o->queue_count = queue_count + 1;
			answer = OPENER_GAVE;
			break;
		}
		if (o->busy_file == file_index) {
			if (!wait) {
				answer = OPENER_NOT_YET;
				break;
			}
			o->queue_waits = true;
			pthread_cond_wait(&o->opened, &o->lock);
			o->queue_waits = false;
			continue;
		}
		// Not reached yet: the opener's, unless the queue needs it now or
		// the opener is stalled on it; and no more open than the queue
		// may hold.
		if (!wait && ((o->claim <= file_index && !o->stalled) ||
		              queue_count + held(o) >= o->capacity)) {
			wake_opener(o);
			answer = OPENER_NOT_YET;
			break;
		}
		// The queue has nothing: what waits to be closed is closed now,
		// so that the queue's own open has every descriptor it may; and
		// the opener may have come to the file meanwhile.
		if (wait && o->nclosing > 0) {
			close_finished(o);
			continue;
		}
		// And what the opener is closing is closed first, when the budget
		// has no room for the queue's open beside it.
		if (wait && o->being_closed > 0 && queue_count + held(o) >= o->capacity) {
			o->queue_waits = true;
			pthread_cond_wait(&o->opened, &o->lock);
			o->queue_waits = false;
			continue;
		}
		if (o->claim <= file_index)
			o->claim = file_index + 1;
		o->queue_count = queue_count + 1;
		answer = OPENER_YOURS;
		break;
	}
	pthread_mutex_unlock(&o->lock);
	return answer;
}

void opener_close(file_opener *o, int fd, int queue_count)
{
	pthread_mutex_lock(&o->lock);
	if (o->nclosing == OPENER_FILES)
		close_finished(o);
	o->closing[o->nclosing++] = fd;
	o->queue_count = queue_count;
	// A few at a time: each wake-up costs the queue's thread a system
	// call.
	if (o->nclosing >= HELPER_BATCH_FILES / 2 || o->stalled)
		wake_opener(o);
	pthread_mutex_unlock(&o->lock);
}

void opener_restart(file_opener *o, int file_index, int queue_count, int capacity)
{
	pthread_mutex_lock(&o->lock);
	// Once no open is under way and no close: the budget then shrinks to
	// what is really open.
	while (o->busy_file >= 0 || o->being_closed > 0) {
		o->queue_waits = true;
		pthread_cond_wait(&o->opened, &o->lock);
		o->queue_waits = false;
	}
	// The new place and budget first: close_finished() lets the lock go,
	// and the opener may then open more, from there and within them.
	o->claim = file_index;
	o->queue_count = queue_count;
	o->capacity = capacity;
	close_opened(o);
	// What the queue is done with is closed too: a shrunk queue's budget
	// holds from now on, not once the opener comes round to it.
	close_finished(o);
	pthread_mutex_unlock(&o->lock);
}
