// Extract mode's work on one archive: each record's pixel words widened
// into a picture and saved as PNG.
#include "logo_extractor.h"
#include "freeimage_ptr.h"
#include "logo_archive.h"
#include "full_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct memory_closer {
	void operator()(FIMEMORY *m) const { FreeImage_CloseMemory(m); }
};
using memory_ptr = std::unique_ptr<FIMEMORY, memory_closer>;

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
	FIBITMAP *dib = FreeImage_Allocate(LOGO_WIDTH, LOGO_HEIGHT, 32, FI_RGBA_RED_MASK,
	                                   FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK);
	if (!dib)
		return nullptr;
	// Record row r is the picture's top row for r = 0; FreeImage numbers
	// its scanlines from the bottom.
	for (int r = 0; r < LOGO_HEIGHT; r++) {
		BYTE *p = FreeImage_GetScanLine(dib, LOGO_HEIGHT - 1 - r);
		const unsigned char *in = block + r * LOGO_ROW_BYTES;
		for (int x = 0; x < LOGO_WIDTH; x++, p += 4) {
			unsigned word = get_be16(in + 2 * x);
			p[FI_RGBA_RED] = widen.value[(word & LOGO_RED_MASK) >> 10];
			p[FI_RGBA_GREEN] = widen.value[(word & LOGO_GREEN_MASK) >> 5];
			p[FI_RGBA_BLUE] = widen.value[word & LOGO_BLUE_MASK];
			p[FI_RGBA_ALPHA] = word & LOGO_OPAQUE ? 0xFF : 0x00;
		}
	}
	return dib;
}

int identify_file(const char *path, file_id *id)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return 0;
	*id = {st.st_dev, st.st_ino};
	return 1;
}

static bool is_kept(const struct stat &st, const file_id *keep, int nkeep)
{
	for (int i = 0; i < nkeep; i++)
		if (keep[i].dev == st.st_dev && keep[i].ino == st.st_ino)
			return true;
	return false;
}

int save_png(FIBITMAP *dib, const char *path, const file_id *keep, int nkeep)
{
	// Encode in memory first: the file is only created for a whole PNG, and
	// every write and the close are checked, so a full disk is a failure.
	memory_ptr mem(FreeImage_OpenMemory());
	BYTE *data;
	DWORD size;
	if (!mem || !FreeImage_SaveToMemory(FIF_PNG, dib, mem.get(), PNG_DEFAULT) ||
	    !FreeImage_AcquireMemory(mem.get(), &data, &size))
		return 0;
	// Opened before it is emptied, so that what it is can be checked
	// first: an archive of the run is never written over, by whatever
	// name or link the picture's path reaches it. Without blocking: the
	// open of a FIFO would wait for a reader. Only regular files and
	// character devices that are not terminals (/dev/null, /dev/full) take
	// a picture; a FIFO, a socket or a terminal is not saved to.
	int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
	if (fd < 0)
		return 0;
	struct stat st;
	if (fstat(fd, &st) != 0 || is_kept(st, keep, nkeep) ||
	    !(S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(fd)))) {
		close(fd);
		return 0;
	}
	int ok = !S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0;
	ok = ok && write_all(fd, data, size) == size;
	ok = (close(fd) == 0) && ok;
	if (!ok && S_ISREG(st.st_mode))
		unlink(path);
	return ok;
}

// Makes and saves the picture of one record; `name` ends in ".png".
static int save_record(const unsigned char *block, const char *path, const char *name,
                       const file_id *keep, int nkeep)
{
	if (strchr(name, '/'))
		return 0;   // a name never reaches outside the output directory
	bitmap_ptr dib(unpack_logo_pixels(block));
	return dib && save_png(dib.get(), path, keep, nkeep);
}

extract_result extract_logo_archive(const char *path, const char *prefix,
                                    const extract_report *report, const file_id *keep, int nkeep)
{
	// The prefix, the name and ".png": 256 + 23 + 4 characters at most.
	char out[1024];
	size_t n = strnlen(prefix, 256);
	memcpy(out, prefix, n);
	char *name = out + n;

	file_ptr archive(fopen(path, "rb"));
	if (!archive)
		return EXTRACT_NOT_OPENED;
	struct stat st;
	if (fstat(fileno(archive.get()), &st) != 0 || S_ISDIR(st.st_mode))
		return EXTRACT_NOT_OPENED;

	unsigned char block[LOGO_PIXEL_BYTES + LOGO_TRAILER_BYTES];
	bool any = false;
	while (!feof(archive.get())) {
		size_t got = fread(name, 1, LOGO_NAME_BYTES, archive.get());
		if (ferror(archive.get()))
			return any || got > 0 ? EXTRACT_READ_FAILED : EXTRACT_NOT_OPENED;
		any = any || got > 0;
		if (got != LOGO_NAME_BYTES)
			break;
		name[LOGO_NAME_BYTES] = '\0';
		if (report->record)
			report->record(report->ctx, name);
		// A short last record: the words the file did not supply are 0.
		got = fread(block, 1, sizeof block, archive.get());
		if (ferror(archive.get()))
			return EXTRACT_READ_FAILED;
		memset(block + got, 0, sizeof block - got);
		strcat(name, ".png");
		if (!save_record(block, out, name, keep, nkeep) && report->save_failed)
			report->save_failed(report->ctx, name);
	}
	return EXTRACT_DONE;
}
