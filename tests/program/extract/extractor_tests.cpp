// The extractor: its direct PNG path against FreeImage's, and the same
// pictures and reports on several threads as on one.
#include "program/extract/logo_extractor.h"
#include "support/freeimage_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

class Extractor : public FreeImageTest {};

// What the extractor did before it filled the 32-bit picture directly:
// a 16-bit picture from the words, its 32-bit conversion, then the alpha
// pixel by pixel.
bytes png_the_long_way(const bytes &block, const std::string &path)
{
	unsigned char words[LOGO_PIXEL_BYTES];
	for (int k = 0; k < LOGO_PIXEL_BYTES; k += 2) {
		uint16_t w = (uint16_t)(block[k] << 8 | block[k + 1]);
		memcpy(words + k, &w, 2);
	}
	FIBITMAP *dib16 = FreeImage_ConvertFromRawBits(words, 60, 38, 120, 16, FI16_555_RED_MASK,
	                                               FI16_555_GREEN_MASK, FI16_555_BLUE_MASK, TRUE);
	FIBITMAP *dib32 = FreeImage_ConvertTo32Bits(dib16);
	FreeImage_Unload(dib16);
	for (int y = 37, k = 0; y >= 0; y--)
		for (int x = 0; x < 60; x++, k += 2) {
			RGBQUAD q;
			FreeImage_GetPixelColor(dib32, x, y, &q);
			q.rgbReserved = block[k] & 0x80 ? 0xFF : 0x00;
			FreeImage_SetPixelColor(dib32, x, y, &q);
		}
	FreeImage_Save(FIF_PNG, dib32, path.c_str(), PNG_DEFAULT);
	FreeImage_Unload(dib32);
	return read_file(path);
}

TEST_F(Extractor, DirectUnpackingWritesTheSamePngBytes)
{
	bytes all_opaque, mixed;
	for (int k = 0; k < 2280; k++) {
		unsigned w = (unsigned)(k * 2654435761u >> 7) & 0x7FFF;
		all_opaque.insert(all_opaque.end(), {(unsigned char)((w | 0x8000) >> 8), (unsigned char)w});
		if (k % 7 == 0)
			w |= 0x8000;
		mixed.insert(mixed.end(), {(unsigned char)(w >> 8), (unsigned char)w});
	}
	temp_dir dir;
	for (const bytes *block : {&all_opaque, &mixed}) {
		bitmap dib(unpack_logo_pixels(block->data()), FreeImage_Unload);
		ASSERT_TRUE(dib);
		ASSERT_EQ(save_png(dib.get(), (dir / "direct.png").c_str()), 1);
		EXPECT_EQ(read_file(dir / "direct.png"), png_the_long_way(*block, dir / "long.png"));
	}
}

// What one extraction left behind: every file of its folder with its
// bytes, and what it reported, in order.
struct extraction {
	std::map<std::string, bytes> files;
	std::vector<std::string> reports;
	extract_result result;
	bool operator==(const extraction &) const = default;
};

extraction extract_with_threads(const std::string &archive, const std::string &folder,
                                const file_id *keep, int nkeep, int threads)
{
	extraction e;
	extract_report report = {
		[](void *ctx, const char *name) {
			static_cast<extraction *>(ctx)->reports.push_back(std::string("record ") + name);
		},
		[](void *ctx, const char *png) {
			static_cast<extraction *>(ctx)->reports.push_back(std::string("not saved ") + png);
		},
		&e};
	e.result = extract_logo_archive(archive.c_str(), (folder + "/").c_str(), &report, keep, nkeep,
	                                threads);
	for (const auto &entry : std::filesystem::directory_iterator(folder))
		e.files[entry.path().filename()] = read_file(entry.path());
	return e;
}

// A pixel block of its own for record `i`.
bytes numbered_block(int i)
{
	bytes block;
	for (int k = 0; k < LOGO_PIXEL_BYTES / 2; k++) {
		unsigned w = (unsigned)((k + 1) * (i + 7) * 2654435761u >> 9) & 0xFFFF;
		block.insert(block.end(), {(unsigned char)(w >> 8), (unsigned char)w});
	}
	return block;
}

// Pictures encoded and written on several threads are written and
// reported as on one, in record order, across the batches records are
// read in: a later record of a name replaces an earlier one (also when
// the earlier ones share a batch and the last is in the next), a name
// that cannot be saved and a picture that would replace an archive of the
// run are reported where they stand, a picture file that was there is
// replaced whole, and a short last record is filled with zeros.
TEST_F(Extractor, ExtractingOnSeveralThreadsMatchesOne)
{
	constexpr int batch = EXTRACT_BATCH_RECORDS;
	temp_dir dir;
	std::vector<bytes> records;
	std::vector<std::string> names;
	for (int i = 0; i < 3 * batch; i++) {
		std::string name = "logo" + std::to_string(i % 130);
		if (i == 70)
			name = "a/b";
		if (i == 140 || i == 141)
			name = "kept";
		// Twice in the first batch, and some once more early in the
		// second.
		if (i >= 40 && i < 60)
			name = "pair" + std::to_string((i - 40) / 2);
		if (i >= batch && i < batch + 5)
			name = "pair" + std::to_string(i - batch);
		names.push_back(name);
		// The later of each pair is the quicker to encode.
		bool quick = i >= 40 && i < 60 && i % 2 == 1;
		records.push_back(make_record(name, quick ? bytes(LOGO_PIXEL_BYTES, 0) : numbered_block(i)));
	}
	bytes archive = archive_of(records);
	archive.resize(archive.size() - 1000);   // the last record cut short
	write_file(dir / "logo.dat", archive);

	// Each name's picture as its last record alone gives it.
	std::map<std::string, bytes> last;
	{
		std::vector<bytes> lasts;
		for (int i = 0; i + 1 < (int)records.size(); i++)
			if (std::find(names.begin() + i + 1, names.end(), names[i]) == names.end() &&
			    names[i] != "a/b" && names[i] != "kept")
				lasts.push_back(records[i]);
		write_file(dir / "lasts.dat", archive_of(lasts));
		ASSERT_TRUE(std::filesystem::create_directory(dir / "lasts"));
		last = extract_with_threads(dir / "lasts.dat", dir / "lasts", nullptr, 0, 1).files;
	}

	extraction one;
	bytes junk(100000, 'j');
	for (int threads : {1, 2, 3, MOST_EXTRACT_THREADS, 2 * MOST_EXTRACT_THREADS}) {
		SCOPED_TRACE(threads);
		std::string folder = dir / ("out" + std::to_string(threads));
		ASSERT_TRUE(std::filesystem::create_directory(folder));
		write_file(folder + "/kept.png", std::string("an archive"));
		write_file(folder + "/logo3.png", junk);
		write_file(folder + "/pair4.png", junk);
		file_id keep;
		ASSERT_EQ(identify_file((folder + "/kept.png").c_str(), &keep), 1);
		extraction e = extract_with_threads(dir / "logo.dat", folder, &keep, 1, threads);
		EXPECT_EQ(e.result, EXTRACT_DONE);
		if (threads == 1) {
			one = e;
			continue;
		}
		EXPECT_EQ(e, one);
	}
	ASSERT_EQ(one.reports.size(), 3u * batch + 3);
	EXPECT_EQ(one.reports[0], "record logo0");
	EXPECT_EQ(one.reports[71], "not saved a/b.png");
	EXPECT_EQ(one.reports[142], "not saved kept.png");
	EXPECT_EQ(one.reports[144], "not saved kept.png");
	EXPECT_EQ(one.reports.back(), "record " + names.back());
	EXPECT_EQ(one.files["kept.png"], bytes({'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}));
	one.files.erase("kept.png");
	// The last record, cut short, is the only one of its name.
	ASSERT_EQ(one.files.erase(names.back() + ".png"), 1u);
	EXPECT_EQ(one.files, last);
}

} // namespace
