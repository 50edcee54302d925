// Extract mode's work on one archive: each record's pixel words widened
// into a picture and saved as PNG.
#include "program/extract/logo_extractor.h"
#include "program/extract/image_library.h"
#include "program/extract/write_order.h"
#include "logo/logo_archive.h"
#include "shared/full_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct memory_closer {
	void operator()(FIMEMORY *m) const { image_library_calls()->CloseMemory(m); }
};
using memory_ptr = std::unique_ptr<FIMEMORY, memory_closer>;

struct bitmap_unloader {
	void operator()(FIBITMAP *dib) const { image_library_calls()->Unload(dib); }
};
using loaded_bitmap_ptr = std::unique_ptr<FIBITMAP, bitmap_unloader>;

// 5-bit channel to 8 bits, rounded down: c * 255 / 31.
struct widen_table {
	BYTE value[32];
	constexpr widen_table() : value()
	{
		for (unsigned c = 0; c < 32; c++)
			value[c] = (BYTE)(c * 255 / 31);
	}
};
constexpr widen_table widen;

} // namespace

FIBITMAP *unpack_logo_pixels(const unsigned char *block)
{
	const image_library *fi = image_library_calls();
	FIBITMAP *dib = fi ? fi->Allocate(LOGO_WIDTH, LOGO_HEIGHT, 32, FI_RGBA_RED_MASK,
	                                  FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK)
	                   : nullptr;
	if (!dib)
		return nullptr;
	// Record row r is the picture's top row for r = 0; FreeImage numbers
	// its scanlines from the bottom.
	for (int r = 0; r < LOGO_HEIGHT; r++) {
		BYTE *p = fi->GetScanLine(dib, LOGO_HEIGHT - 1 - r);
		const unsigned char *in = block + r * LOGO_ROW_BYTES;
		for (int x = 0; x < LOGO_WIDTH; x++, p += 4) {
			unsigned word = be16(in + 2 * x);
			p[FI_RGBA_RED] = widen.value[(word & LOGO_RED_MASK) >> 10];
			p[FI_RGBA_GREEN] = widen.value[(word & LOGO_GREEN_MASK) >> 5];
			p[FI_RGBA_BLUE] = widen.value[word & LOGO_BLUE_MASK];
			p[FI_RGBA_ALPHA] = word & LOGO_OPAQUE ? 0xFF : 0x00;
		}
	}
	return dib;
}

namespace {

// The prefix (at most 256 characters), a name and ".png".
constexpr size_t PATH_BYTES_FOR_PICTURE = 256 + LOGO_NAME_BYTES + 4 + 1;

// Encodes `dib` as PNG in memory.
memory_ptr encode_png(FIBITMAP *dib)
{
	const image_library *fi = image_library_calls();
	memory_ptr mem(fi ? fi->OpenMemory(nullptr, 0) : nullptr);
	if (mem && !fi->SaveToMemory(FIF_PNG, dib, mem.get(), PNG_DEFAULT))
		mem.reset();
	return mem;
}

// Writes an encoded picture to `path`, as save_png() says.
int write_png_file(FIMEMORY *png, const char *path, const file_id *keep, int nkeep)
{
	BYTE *data;
	DWORD size;
	if (!png || !image_library_calls()->AcquireMemory(png, &data, &size))
		return 0;
	// Opened before it is emptied, so that what it is can be checked
	// first: an archive of the run is never written over, by whatever
	// name the picture's path reaches it. Without blocking: the open of a
	// FIFO would wait for a reader. A symbolic link in the picture's own
	// place is never followed (a stranger's archive names the picture, and
	// a link planted under that name could lead anywhere): the open itself
	// refuses it, so no link slipped in after a check is followed either.
	// Only regular files and character devices that are not terminals
	// (/dev/null, /dev/full) take a picture; a FIFO, a socket or a terminal
	// is not saved to.
	int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
	              0666);
	if (fd < 0)
		return 0;
	struct stat st;
	if (fstat(fd, &st) != 0 || is_one_of(st, keep, nkeep) ||
	    !(S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(fd)))) {
		close(fd);
		return 0;
	}
	// An empty file (one this open made, as a rule) needs no truncating,
	// which some file systems answer by flushing it at its close.
	int ok = !S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fd, 0) == 0;
	ok = ok && write_all(fd, data, size) == size;
	ok = (close(fd) == 0) && ok;
	if (!ok && S_ISREG(st.st_mode))
		unlink(path);
	return ok;
}

// One record on its way from the archive to its picture.
struct extract_item {
	char name[LOGO_NAME_BYTES + 1];
	unsigned char block[LOGO_PIXEL_BYTES + LOGO_TRAILER_BYTES];
	bool has_block;     // false: the read of its pixel block failed
	bool in_order;      // written by the reading thread, in record order
	bool saved;         // its picture was written whole (once written)
	unsigned long key;  // of its name, as name_key() makes it
	memory_ptr png;     // its picture encoded, while it waits to be written
};

struct extract_batch {
	extract_item items[EXTRACT_BATCH_RECORDS];
	int count = 0;
	// Where the pictures go: the output directory's prefix, then each
	// item's name.
	const char *prefix = nullptr;
	size_t prefix_length = 0;
	const file_id *keep = nullptr;
	int nkeep = 0;
};

// Writes the picture of one item to the output directory.
void write_item(const extract_batch *batch, extract_item *item)
{
	// The prefix, the name and ".png": 256 + 23 + 4 characters at most.
	char path[PATH_BYTES_FOR_PICTURE];
	size_t n = strlen(item->name);
	memcpy(path, batch->prefix, batch->prefix_length);
	memcpy(path + batch->prefix_length, item->name, n);
	memcpy(path + batch->prefix_length + n, ".png", 5);
	item->saved = write_png_file(item->png.get(), path, batch->keep, batch->nkeep);
	item->png.reset();
}

// Makes and encodes the picture of one record, and writes it unless it
// must wait for its turn.
void encode_item(const extract_batch *batch, extract_item *item)
{
	item->png.reset();
	item->saved = false;
	if (!item->has_block || strchr(item->name, '/'))
		return;   // a name never reaches outside the output directory
	loaded_bitmap_ptr dib(unpack_logo_pixels(item->block));
	if (dib)
		item->png = encode_png(dib.get());
	if (!item->in_order)
		write_item(batch, item);
}

// Threads that encode the items of the batch in hand, each taking the
// next item not yet taken. Encoding is most of extract mode's work, and
// items share nothing: FreeImage's PNG writer keeps its state per call.
// The calling thread reads, writes and reports, in record order, and
// helps encode in between.
struct encoder_pool {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t work = PTHREAD_COND_INITIALIZER;   // a batch posted, or the end
	pthread_cond_t done = PTHREAD_COND_INITIALIZER;   // the batch's last item encoded
	extract_batch *batch = nullptr;
	int next = 0;         // the next item to take
	int unfinished = 0;   // items not encoded yet
	bool ending = false;
	pthread_t threads[MOST_EXTRACT_THREADS];
	int nthreads = 0;
};

// Takes and encodes items until none is left to take; called and returns
// with the lock held.
void encode_while_any(encoder_pool *pool)
{
	while (pool->batch && pool->next < pool->batch->count) {
		extract_batch *batch = pool->batch;
		extract_item *item = &batch->items[pool->next++];
		pthread_mutex_unlock(&pool->lock);
		encode_item(batch, item);
		pthread_mutex_lock(&pool->lock);
		if (--pool->unfinished == 0)
			pthread_cond_signal(&pool->done);
	}
}

void *encoder_thread(void *arg)
{
	encoder_pool *pool = static_cast<encoder_pool *>(arg);
	pthread_mutex_lock(&pool->lock);
	while (!pool->ending) {
		encode_while_any(pool);
		if (!pool->ending)
			pthread_cond_wait(&pool->work, &pool->lock);
	}
	pthread_mutex_unlock(&pool->lock);
	return nullptr;
}

// Starts up to `threads` - 1 encoders beside the calling thread; fewer
// when the system has no more to give.
void pool_start(encoder_pool *pool, int threads)
{
	if (threads > MOST_EXTRACT_THREADS)
		threads = MOST_EXTRACT_THREADS;
	// Encoders need little stack: FreeImage and zlib keep their state on
	// the heap.
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 1 << 20);
	for (int i = 0; i + 1 < threads; i++) {
		if (pthread_create(&pool->threads[pool->nthreads], &attr, encoder_thread, pool) != 0)
			break;
		pool->nthreads++;
	}
	pthread_attr_destroy(&attr);
}

void pool_stop(encoder_pool *pool)
{
	pthread_mutex_lock(&pool->lock);
	pool->ending = true;
	pthread_cond_broadcast(&pool->work);
	pthread_mutex_unlock(&pool->lock);
	for (int i = 0; i < pool->nthreads; i++)
		pthread_join(pool->threads[i], nullptr);
	pthread_mutex_destroy(&pool->lock);
	pthread_cond_destroy(&pool->work);
	pthread_cond_destroy(&pool->done);
}

// Hands a batch to the encoders.
void pool_post(encoder_pool *pool, extract_batch *batch)
{
	pthread_mutex_lock(&pool->lock);
	pool->batch = batch;
	pool->next = 0;
	pool->unfinished = batch->count;
	pthread_cond_broadcast(&pool->work);
	pthread_mutex_unlock(&pool->lock);
}

// Encodes alongside the encoders until the batch in hand is done.
void pool_finish(encoder_pool *pool)
{
	pthread_mutex_lock(&pool->lock);
	encode_while_any(pool);
	while (pool->unfinished > 0)
		pthread_cond_wait(&pool->done, &pool->lock);
	pool->batch = nullptr;
	pthread_mutex_unlock(&pool->lock);
}

enum read_state { READ_MORE, READ_END, READ_FAILED, READ_NOTHING };

// Reads up to a batch of records. A short last record has 0 for the words
// the file did not supply; a name field cut short ends the archive.
read_state read_batch(FILE *archive, extract_batch *batch, bool *any)
{
	batch->count = 0;
	while (batch->count < EXTRACT_BATCH_RECORDS) {
		if (feof(archive))
			return READ_END;
		extract_item *item = &batch->items[batch->count];
		size_t got = fread(item->name, 1, LOGO_NAME_BYTES, archive);
		if (ferror(archive))
			return *any || got > 0 ? READ_FAILED : READ_NOTHING;
		*any = *any || got > 0;
		if (got != LOGO_NAME_BYTES)
			return READ_END;
		item->name[LOGO_NAME_BYTES] = '\0';
		batch->count++;
		got = fread(item->block, 1, sizeof item->block, archive);
		item->has_block = !ferror(archive);
		if (!item->has_block)
			return READ_FAILED;   // its name is still reported
		memset(item->block + got, 0, sizeof item->block - got);
	}
	return READ_MORE;
}

// Writes the pictures that wait for their turn and says what became of
// every record of the batch, in record order, so that a later record of a
// name replaces an earlier one.
void finish_batch(extract_batch *batch, const extract_report *report)
{
	char name[LOGO_NAME_BYTES + 5];
	for (int i = 0; i < batch->count; i++) {
		extract_item *item = &batch->items[i];
		if (report->record)
			report->record(report->ctx, item->name);
		if (!item->has_block)
			continue;
		if (item->in_order && item->png)
			write_item(batch, item);
		if (!item->saved && report->save_failed) {
			snprintf(name, sizeof name, "%s.png", item->name);
			report->save_failed(report->ctx, name);
		}
	}
}

} // namespace

int save_png(FIBITMAP *dib, const char *path, const file_id *keep, int nkeep)
{
	// Encoded in memory first: the file is only created for a whole PNG,
	// and every write and the close are checked, so a full disk is a
	// failure.
	memory_ptr png = encode_png(dib);
	return write_png_file(png.get(), path, keep, nkeep);
}

extract_result extract_logo_archive(const char *path, const char *prefix,
                                    const extract_report *report, const file_id *keep, int nkeep,
                                    int threads)
{
	file_ptr archive(fopen(path, "rb"));
	if (!archive)
		return EXTRACT_NOT_OPENED;
	struct stat st;
	if (fstat(fileno(archive.get()), &st) != 0 || S_ISDIR(st.st_mode))
		return EXTRACT_NOT_OPENED;

	// Two batches: the encoders encode and write one while this thread
	// reports the other and writes what waits in it for its turn. Large:
	// not on the stack. Archives are extracted one at a time.
	static extract_batch batches[2];
	for (extract_batch &b : batches) {
		b.prefix = prefix;
		b.prefix_length = strnlen(prefix, 256);
		b.keep = keep;
		b.nkeep = nkeep;
	}
	bool any = false;
	read_state state = read_batch(archive.get(), &batches[0], &any);
	if (state == READ_NOTHING)
		return EXTRACT_NOT_OPENED;
	mark_in_order(batches[0].items, batches[0].count, (const extract_item *)nullptr, 0);
	encoder_pool pool;
	pool_start(&pool, threads);
	pool_post(&pool, &batches[0]);
	for (int cur = 0;; cur ^= 1) {
		pool_finish(&pool);
		bool more = state == READ_MORE;
		if (more) {
			state = read_batch(archive.get(), &batches[cur ^ 1], &any);
			mark_in_order(batches[cur ^ 1].items, batches[cur ^ 1].count, batches[cur].items,
			              batches[cur].count);
			pool_post(&pool, &batches[cur ^ 1]);
		}
		finish_batch(&batches[cur], report);
		if (!more)
			break;
	}
	pool_stop(&pool);
	return state == READ_FAILED ? EXTRACT_READ_FAILED : EXTRACT_DONE;
}
