// The header readers: each format's size as FreeImage's own loader reads
// it, at the edges of what the loaders accept (the table of edge cases).
#include "helper/decode/image_header.h"
#include "helper/decode/logo_builder.h"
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

struct edge_case {
	const char *file;
	FREE_IMAGE_FORMAT fif;
	bytes (*make)();
	unsigned header_w, header_h;   // the header's answer; 0 x 0 for none
	logo_outcome expected;
	bool imagemagick = false;      // made by ImageMagick's convert
};

void PrintTo(const edge_case &c, std::ostream *os) { *os << c.file; }

class Header : public FreeImageTest, public testing::WithParamInterface<edge_case> {};

// Pictures saved by FreeImage in formats whose size the builder reads from
// the header itself: the header must agree with what loading gives.
TEST_F(Header, HeaderSizeAgreesWithTheDecodedSize)
{
	bitmap src = busy_picture();
	temp_dir dir;
	struct {
		FREE_IMAGE_FORMAT fif;
		int bpp;
		const char *ext;
		int flags = 0;
	} formats[] = {{FIF_GIF, 8, "gif"}, {FIF_J2K, 24, "j2k"}, {FIF_JP2, 24, "jp2"},
	               {FIF_PNG, 32, "png"}, {FIF_BMP, 24, "bmp"}, {FIF_TARGA, 32, "tga"},
	               {FIF_JPEG, 24, "jpg"}, {FIF_JPEG, 24, "jpg", JPEG_PROGRESSIVE},
	               {FIF_WEBP, 24, "webp"}, {FIF_WEBP, 24, "webp", WEBP_LOSSLESS},
	               {FIF_WEBP, 32, "webp"}};
	for (const auto &f : formats)
		for (auto [w, h] : {std::pair{60, 38}, std::pair{61, 38}, std::pair{60, 300}}) {
			SCOPED_TRACE(std::string(f.ext) + " " + std::to_string(w) + "x" + std::to_string(h));
			bitmap scaled(FreeImage_Rescale(src.get(), w, h, FILTER_BOX), FreeImage_Unload);
			bitmap rgb(FreeImage_ConvertTo24Bits(scaled.get()), FreeImage_Unload);
			bitmap dib(f.bpp == 8    ? FreeImage_ColorQuantize(rgb.get(), FIQ_WUQUANT)
			           : f.bpp == 24 ? FreeImage_Clone(rgb.get())
			                         : FreeImage_Clone(scaled.get()),
			           FreeImage_Unload);
			std::string path = dir / (std::string("pic.") + f.ext);
			ASSERT_TRUE(FreeImage_Save(f.fif, dib.get(), path.c_str(), f.flags));

			open_image file(path);
			ASSERT_TRUE(file.ok);
			unsigned hw = 0, hh = 0;
			ASSERT_EQ(read_image_size(f.fif, &file.src, &hw, &hh), 1);
			EXPECT_EQ(hw, (unsigned)w);
			EXPECT_EQ(hh, (unsigned)h);
			bitmap loaded(FreeImage_Load(f.fif, path.c_str(), 0), FreeImage_Unload);
			ASSERT_TRUE(loaded);
			EXPECT_EQ(hw, FreeImage_GetWidth(loaded.get()));
			EXPECT_EQ(hh, FreeImage_GetHeight(loaded.get()));
		}
}

void put_le32(bytes &b, size_t at, unsigned v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = (unsigned char)(v >> (8 * i));
}

// The size is defined twice, turned round first: the loader takes the
// last definition.
bytes xbm_file(int w, int h)
{
	std::string text = "#define logo_width " + std::to_string(h) + "\n#define logo_height " +
	                   std::to_string(w) + "\n#define logo_width " + std::to_string(w) +
	                   "\n#define logo_height " + std::to_string(h) +
	                   "\nstatic char logo_bits[] = {\n";
	int n = (w + 7) / 8 * h;
	for (int i = 0; i < n; i++)
		text += i + 1 < n ? "0x5a, " : "0x5a };\n";
	return bytes(text.begin(), text.end());
}

bytes sgi_file(int w, int h)
{
	bytes b(512, 0);
	b[0] = 0x01, b[1] = 0xDA, b[3] = 1, b[5] = 3;   // magic, verbatim, 8 bits, 3 dimensions
	b[6] = (unsigned char)(w >> 8), b[7] = (unsigned char)w;
	b[8] = (unsigned char)(h >> 8), b[9] = (unsigned char)h;
	b[11] = 3;                                       // channels
	b[19] = 255;                                     // largest sample
	b.resize(512 + (size_t)w * h * 3, 0x40);
	return b;
}

// A one-dimensional SGI image is one row, whatever its y size says.
bytes sgi_row_file(int w, int h)
{
	bytes b = sgi_file(w, h);
	b[5] = 1;                                        // 1 dimension
	b[11] = 1;                                       // 1 channel
	b.resize(512 + (size_t)w, 0x40);
	return b;
}

void put_be(bytes &b, unsigned v, int n)
{
	for (int i = n - 1; i >= 0; i--)
		b.push_back((unsigned char)(v >> (8 * i)));
}

void put_iff_chunk(bytes &b, const char *id, const bytes &data)
{
	b.insert(b.end(), id, id + 4);
	put_be(b, (unsigned)data.size(), 4);
	b.insert(b.end(), data.begin(), data.end());
	if (data.size() & 1)
		b.push_back(0);
}

bytes bmhd(int w, int h)
{
	bytes d;
	put_be(d, (unsigned)w, 2);
	put_be(d, (unsigned)h, 2);
	put_be(d, 0, 4);                                 // x, y
	d.insert(d.end(), {8, 0, 0, 0});                 // planes, masking, compression, pad
	put_be(d, 0, 2);                                 // transparent colour
	d.insert(d.end(), {1, 1});                       // aspect
	put_be(d, (unsigned)w, 2);
	put_be(d, (unsigned)h, 2);
	return d;
}

// An 8-plane ILBM with a bitmap header turned round before the real one:
// the loader takes the last header before the body.
bytes iff_file(int w, int h)
{
	bytes form = {'I', 'L', 'B', 'M'};
	put_iff_chunk(form, "BMHD", bmhd(h, w));
	put_iff_chunk(form, "BMHD", bmhd(w, h));
	bytes cmap;
	for (int i = 0; i < 256; i++)
		cmap.insert(cmap.end(), {(unsigned char)i, (unsigned char)i, (unsigned char)i});
	put_iff_chunk(form, "CMAP", cmap);
	put_iff_chunk(form, "BODY", bytes((size_t)(w + 15) / 16 * 2 * 8 * h, 0x5A));
	bytes b = {'F', 'O', 'R', 'M'};
	put_be(b, (unsigned)form.size(), 4);
	b.insert(b.end(), form.begin(), form.end());
	return b;
}

bytes dds_file(int w, int h)
{
	bytes b(128, 0);
	b[0] = 'D', b[1] = 'D', b[2] = 'S', b[3] = ' ';
	put_le32(b, 4, 124);
	put_le32(b, 8, 0x100F);                          // caps, height, width, pitch, pixel format
	put_le32(b, 12, (unsigned)h);
	put_le32(b, 16, (unsigned)w);
	put_le32(b, 20, (unsigned)w * 4);
	put_le32(b, 76, 32);
	put_le32(b, 80, 0x41);                           // RGB with alpha
	put_le32(b, 88, 32);
	put_le32(b, 92, 0x00FF0000);
	put_le32(b, 96, 0x0000FF00);
	put_le32(b, 100, 0x000000FF);
	put_le32(b, 104, 0xFF000000);
	put_le32(b, 108, 0x1000);
	b.resize(128 + (size_t)w * h * 4, 0x80);
	return b;
}

// A 24-bit BMP with the OS/2 core header (16-bit sizes), or with the
// 40-byte header and a negative height (rows top first).
bytes bmp_with_header(int w, int h, bool core)
{
	unsigned row = (unsigned)(w * 3 + 3) / 4 * 4, header = core ? 12 : 40;
	bytes b = {'B', 'M'};
	b.resize(14 + header, 0);
	put_le32(b, 2, 14 + header + row * (unsigned)h);
	put_le32(b, 10, 14 + header);
	put_le32(b, 14, header);
	if (core) {
		b[18] = (unsigned char)w, b[19] = (unsigned char)(w >> 8);
		b[20] = (unsigned char)h, b[21] = (unsigned char)(h >> 8);
		b[22] = 1, b[24] = 24;
	} else {
		put_le32(b, 18, (unsigned)w);
		put_le32(b, 22, (unsigned)-h);
		b[26] = 1, b[28] = 24;
	}
	b.resize(b.size() + row * (unsigned)h, 0x40);
	return b;
}

bytes bmp_core_file(int w, int h) { return bmp_with_header(w, h, true); }

bytes bmp_top_down_file(int w, int h) { return bmp_with_header(w, h, false); }

// Formats whose size is read from the header by hand: the header must
// give the size that decoding gives, so no logo is refused by mistake.
TEST_F(Header, HandReadHeadersAgreeWithDecoding)
{
	struct {
		const char *ext;
		bytes (*make)(int, int);
		FREE_IMAGE_FORMAT fif;
		bool one_row;        // the picture is one row high, whatever was asked
	} formats[] = {{"xbm", xbm_file, FIF_XBM, false}, {"sgi", sgi_file, FIF_SGI, false},
	               {"sgi", sgi_row_file, FIF_SGI, true}, {"dds", dds_file, FIF_DDS, false},
	               {"iff", iff_file, FIF_IFF, false}, {"bmp", bmp_core_file, FIF_BMP, false},
	               {"bmp", bmp_top_down_file, FIF_BMP, false}};
	temp_dir dir;
	for (const auto &f : formats)
		for (auto [w, h] : {std::pair{60, 38}, std::pair{61, 38}, std::pair{60, 39}}) {
			SCOPED_TRACE(std::string(f.ext) + (f.one_row ? " one row " : " ") + std::to_string(w) +
			             "x" + std::to_string(h));
			std::string path = dir / (std::string("pic.") + f.ext);
			write_file(path, f.make(w, h));
			open_image file(path);
			ASSERT_TRUE(file.ok);
			ASSERT_EQ(FreeImage_GetFileTypeFromHandle(&file.src.io, file.src.handle(), 0), f.fif);
			image_source_rewind(&file.src);
			unsigned hw = 0, hh = 0;
			ASSERT_EQ(read_image_size(f.fif, &file.src, &hw, &hh), 1);
			bitmap dib(FreeImage_Load(f.fif, path.c_str(), 0), FreeImage_Unload);
			ASSERT_TRUE(dib);
			EXPECT_EQ(hw, FreeImage_GetWidth(dib.get()));
			EXPECT_EQ(hh, FreeImage_GetHeight(dib.get()));
			EXPECT_EQ(hw, (unsigned)w);
			EXPECT_EQ(hh, f.one_row ? 1u : (unsigned)h);
		}
}

// Files at the edges of what the header readers know, each judged three
// ways in one go: the header reader's own answer (sure, with the size, or
// none), FreeImage's plain unbounded decode as the builder's description
// has it (recognise, load with default flags, check the size), and the
// builder itself. The builder must agree with the decode, and a sure
// header with the decoded size; where FreeImage cannot decode a file, the
// header gives no answer, so the file is "could not be loaded", never
// counted as the wrong size.
bytes encoded(FREE_IMAGE_FORMAT fif, FIBITMAP *dib, int flags = 0)
{
	FIMEMORY *mem = FreeImage_OpenMemory();
	bytes b;
	BYTE *data;
	DWORD size;
	if (FreeImage_SaveToMemory(fif, dib, mem, flags) && FreeImage_AcquireMemory(mem, &data, &size))
		b.assign(data, data + size);
	FreeImage_CloseMemory(mem);
	return b;
}

bytes picture_as(FREE_IMAGE_FORMAT fif, int w = 60, int h = 38, int flags = 0)
{
	bitmap src = busy_picture();
	bitmap scaled(FreeImage_Rescale(src.get(), w, h, FILTER_BOX), FreeImage_Unload);
	bitmap rgb(FreeImage_ConvertTo24Bits(scaled.get()), FreeImage_Unload);
	return encoded(fif, rgb.get(), flags);
}

void put_be32_at(bytes &b, size_t at, unsigned v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

// Where the JPEG's frame header (SOF0, as FreeImage writes it) starts.
size_t sof_at(const bytes &jpeg)
{
	for (size_t i = 2; i + 1 < jpeg.size(); i++)
		if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0)
			return i;
	return 0;
}

// A JPEG of w x h whose frame is of another kind or precision.
bytes jpeg_frame(int w, int h, unsigned char marker, unsigned char precision)
{
	bytes b = picture_as(FIF_JPEG, w, h);
	size_t at = sof_at(b);
	b[at + 1] = marker;
	b[at + 4] = precision;
	return b;
}

bytes jpeg_12bit() { return jpeg_frame(60, 38, 0xC0, 12); }

bytes jpeg_12bit_wide() { return jpeg_frame(61, 38, 0xC1, 12); }

bytes jpeg_lossless() { return jpeg_frame(61, 38, 0xC3, 8); }

bytes jpeg_hierarchical() { return jpeg_frame(61, 38, 0xC5, 8); }

// The other frame kinds libjpeg-turbo does not decode: hierarchical
// progressive and lossless, and the arithmetic lossless and hierarchical
// ones.
bytes jpeg_sof6() { return jpeg_frame(61, 38, 0xC6, 8); }

bytes jpeg_sof7() { return jpeg_frame(61, 38, 0xC7, 8); }

bytes jpeg_sof11() { return jpeg_frame(61, 38, 0xCB, 8); }

bytes jpeg_sof13() { return jpeg_frame(61, 38, 0xCD, 8); }

bytes jpeg_sof14() { return jpeg_frame(61, 38, 0xCE, 8); }

bytes jpeg_sof15() { return jpeg_frame(61, 38, 0xCF, 8); }

// FF 00 and other bytes where a marker should stand: libjpeg skips them.
bytes jpeg_with_junk()
{
	bytes b = picture_as(FIF_JPEG);
	size_t app0_end = 4 + ((size_t)b[4] << 8 | b[5]);
	b.insert(b.begin() + (long)app0_end, {0xFF, 0x00, 0x41, 0x42});
	return b;
}

// An animated WebP as encoders write it: the canvas 120 x 76, its first
// frame trimmed to w x h. A lossy frame carries its alpha in a chunk of
// its own before the bitstream, uncompressed and of odd length.
bytes animated_webp_of(int w, int h, bool lossy)
{
	bytes still = picture_as(FIF_WEBP, w, h, lossy ? 0 : WEBP_LOSSLESS);
	const char *kind = lossy ? "VP8 " : "VP8L";
	size_t at = 12;
	while (at + 8 <= still.size() && memcmp(&still[at], kind, 4) != 0)
		at += 8 + ((le32(&still[at + 4]) + 1) & ~1u);
	if (at + 8 > still.size())
		return {};
	bytes bitstream;
	if (lossy) {
		bytes alpha = {'A', 'L', 'P', 'H'};
		::put_le32(alpha, 1u + (unsigned)(w * h));
		alpha.push_back(0);                          // uncompressed, no filter
		alpha.insert(alpha.end(), (size_t)(w * h), 0xFF);
		if (alpha.size() % 2)
			alpha.push_back(0);                      // the chunk's padding
		bitstream = alpha;
	}
	bitstream.insert(bitstream.end(), still.begin() + (long)at,
	                 still.begin() + (long)(at + 8 + ((le32(&still[at + 4]) + 1) & ~1u)));
	auto put24 = [](bytes &b, unsigned v) {
		for (int i = 0; i < 3; i++)
			b.push_back((unsigned char)(v >> (8 * i)));
	};
	// Animation, and alpha for a lossy frame's alpha chunk.
	bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
	              (unsigned char)(lossy ? 0x12 : 0x02), 0, 0, 0};
	put24(body, 119);
	put24(body, 75);
	body.insert(body.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	bytes frame = {0, 0, 0, 0, 0, 0};   // at 0, 0
	put24(frame, (unsigned)w - 1);
	put24(frame, (unsigned)h - 1);
	put24(frame, 100);                   // 100 ms
	frame.push_back(0);
	frame.insert(frame.end(), bitstream.begin(), bitstream.end());
	body.insert(body.end(), {'A', 'N', 'M', 'F'});
	::put_le32(body, (unsigned)frame.size());
	body.insert(body.end(), frame.begin(), frame.end());
	bytes b = {'R', 'I', 'F', 'F'};
	::put_le32(b, (unsigned)body.size());
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

bytes animated_webp() { return animated_webp_of(60, 38, false); }

bytes animated_webp_alpha() { return animated_webp_of(60, 38, true); }

bytes animated_webp_alpha_wide() { return animated_webp_of(61, 38, true); }

// A JPEG 2000 codestream whose components are all subsampled by `dx`
// across and `dy` down: the grid is (60 - 1) * dx + 1 by (38 - 1) * dy + 1,
// each component (and so the picture) 60 x 38.
bytes j2k_subsampled(unsigned char dx, unsigned char dy)
{
	bytes b = picture_as(FIF_J2K);
	if (b.size() < 42 + 9 || b[2] != 0xFF || b[3] != 0x51)
		return {};
	unsigned w = 59u * dx + 1, h = 37u * dy + 1;
	put_be32_at(b, 8, w);
	put_be32_at(b, 12, h);
	put_be32_at(b, 24, w);   // one tile
	put_be32_at(b, 28, h);
	for (int c = 0; c < 3; c++) {
		b[42 + 3 * c + 1] = dx;
		b[42 + 3 * c + 2] = dy;
	}
	return b;
}

bytes subsampled_j2k() { return j2k_subsampled(2, 2); }

bytes subsampled_across_j2k() { return j2k_subsampled(2, 1); }

bytes subsampled_down_j2k() { return j2k_subsampled(1, 3); }

unsigned crc32_of(const unsigned char *p, size_t n)
{
	unsigned crc = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = crc >> 1 ^ (0xEDB88320 & (0u - (crc & 1)));
	}
	return ~crc;
}

void put_png_chunk(bytes &b, const char *id, const bytes &data)
{
	size_t start = b.size();
	put_be(b, (unsigned)data.size(), 4);
	b.insert(b.end(), id, id + 4);
	b.insert(b.end(), data.begin(), data.end());
	put_be(b, crc32_of(&b[start + 4], data.size() + 4), 4);
}

bytes mng_start()
{
	bytes b = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
	bytes mhdr;
	for (unsigned v : {60u, 38u, 1u, 0u, 1u, 0u, 0u})
		put_be(mhdr, v, 4);
	put_png_chunk(b, "MHDR", mhdr);
	return b;
}

// An MNG of one JNG whose header says w x h, with `before` (chunks, each
// its name and data) between that header and its JPEG of 60 x 38.
bytes mng_jng(unsigned w, unsigned h, const std::vector<std::pair<const char *, bytes>> &before)
{
	bytes b = mng_start();
	bytes jhdr;
	put_be(jhdr, w, 4);
	put_be(jhdr, h, 4);
	jhdr.insert(jhdr.end(), {10, 8, 8, 0, 0, 0, 0, 0});
	put_png_chunk(b, "JHDR", jhdr);
	for (const auto &[name, data] : before)
		put_png_chunk(b, name, data);
	put_png_chunk(b, "JDAT", picture_as(FIF_JPEG));
	put_png_chunk(b, "IEND", {});
	put_png_chunk(b, "MEND", {});
	return b;
}

// The JNG header says 100 x 100 while its JPEG is 60 x 38.
bytes mng_jng_header_lies() { return mng_jng(100, 100, {}); }

// Chunks between the JNG's header and its first data chunk, one of them
// of odd length.
bytes mng_jng_chunks_before_data()
{
	bytes gama;
	put_be(gama, 45455, 4);
	return mng_jng(60, 38, {{"gAMA", gama}, {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a', 'b', 'c'}}});
}

// An MNG of one PNG picture: its chunks behind the MNG header.
bytes mng_of_png(int w, int h)
{
	bytes png = picture_as(FIF_PNG, w, h);
	bytes b = mng_start();
	b.insert(b.end(), png.begin() + 8, png.end());
	put_png_chunk(b, "MEND", {});
	return b;
}

bytes mng_png() { return mng_of_png(60, 38); }

bytes mng_png_wide() { return mng_of_png(61, 38); }

// An XBM of w x h whose bits are declared as `type` (char, unsigned char
// or short, 16 bits a word), with spaces around "=" or none.
bytes xbm_declared(int w, int h, const std::string &type, bool spaced)
{
	bool shorts = type == "short";
	std::string text = "#define b_width " + std::to_string(w) + "\n#define b_height " +
	                   std::to_string(h) + "\nstatic " + type + " b_bits[]" +
	                   (spaced ? " = {\n" : "={\n");
	int n = (w + (shorts ? 15 : 7)) / (shorts ? 16 : 8) * h;
	for (int i = 0; i < n; i++)
		text += std::string(shorts ? "0x5a5a" : "0x5a") + (i + 1 < n ? "," : "};\n");
	return bytes(text.begin(), text.end());
}

bytes xbm_unspaced_right() { return xbm_declared(60, 38, "unsigned char", false); }

bytes xbm_unspaced_wide() { return xbm_declared(61, 38, "unsigned char", false); }

bytes xbm_char() { return xbm_declared(60, 38, "char", true); }

bytes xbm_char_wide() { return xbm_declared(61, 38, "char", false); }

bytes xbm_unsigned_char_wide() { return xbm_declared(61, 38, "unsigned char", true); }

bytes xbm_short() { return xbm_declared(60, 38, "short", true); }

bytes xbm_short_wide() { return xbm_declared(61, 38, "short", false); }

// A BMP with the 64-byte OS/2 2.x info header, which Debian's FreeImage
// refuses.
bytes bmp_os2_v2()
{
	bytes b = bmp_with_header(61, 38, false);
	bytes os2(b.begin(), b.begin() + 14 + 40);
	put_le32(os2, 14, 64);
	put_le32(os2, 22, 38);
	os2.resize(14 + 64, 0);
	put_le32(os2, 10, 14 + 64);
	os2.insert(os2.end(), b.begin() + 14 + 40, b.end());
	put_le32(os2, 2, (unsigned)os2.size());
	return os2;
}

// A GIF with a global colour table of 256 greys before its one picture,
// written as plain 9-bit codes with a clear code every 250.
bytes gif_with_table(int w, int h)
{
	bytes b = {'G', 'I', 'F', '8', '9', 'a'};
	put_le16(b, (unsigned)w);
	put_le16(b, (unsigned)h);
	b.insert(b.end(), {0xF7, 0, 0});
	for (int i = 0; i < 256; i++)
		b.insert(b.end(), {(unsigned char)i, (unsigned char)i, (unsigned char)i});
	b.insert(b.end(), {0x2C, 0, 0, 0, 0});
	put_le16(b, (unsigned)w);
	put_le16(b, (unsigned)h);
	b.insert(b.end(), {0, 8});
	bytes codes;
	unsigned bits = 0, nbits = 0;
	auto emit = [&](unsigned code) {
		bits |= code << nbits;
		for (nbits += 9; nbits >= 8; nbits -= 8, bits >>= 8)
			codes.push_back((unsigned char)bits);
	};
	for (int i = 0; i < w * h; i++) {
		if (i % 250 == 0)
			emit(256);
		emit((unsigned)(i * 7) & 0xFF);
	}
	emit(257);
	if (nbits > 0)
		codes.push_back((unsigned char)bits);
	for (size_t at = 0; at < codes.size(); at += 255) {
		size_t n = std::min<size_t>(255, codes.size() - at);
		b.push_back((unsigned char)n);
		b.insert(b.end(), codes.begin() + (long)at, codes.begin() + (long)(at + n));
	}
	b.insert(b.end(), {0, 0x3B});
	return b;
}

bytes gif_table_right() { return gif_with_table(60, 38); }

bytes gif_table_wide() { return gif_with_table(61, 38); }

// A PICT of 60 x 38 pixels at 144 dpi whose picture frame is given in
// 72-dpi units, 30 x 19 (made by ImageMagick, its frame then halved).
bytes pict_half_frame()
{
	temp_dir dir;
	if (run_program("/bin/sh", {"-c", "convert -size 60x38 gradient:red-blue PICT:a.pict"}, dir.path)
	        .status != 0)
		return {};
	bytes b = read_file(dir / "a.pict");
	if (b.size() < 522)
		return {};
	bytes frame;
	for (unsigned v : {0u, 0u, 19u, 30u})
		put_be(frame, v, 2);
	std::copy(frame.begin(), frame.end(), b.begin() + 514);
	return b;
}

// A camera raw whose pixels are twice as wide as high: a 30 x 38 sensor
// becomes a 60 x 38 picture.
bytes dng_wide_pixels() { return dng_file(30, 38, false, 1, true); }

bytes dng_square() { return dng_file(50, 50, false, 1); }

const edge_case edge_cases[] = {
	{"animated.webp", FIF_WEBP, animated_webp, 60, 38, LOGO_BUILT},
	{"animated-alpha.webp", FIF_WEBP, animated_webp_alpha, 60, 38, LOGO_BUILT},
	{"animated-alpha-wide.webp", FIF_WEBP, animated_webp_alpha_wide, 61, 38, LOGO_WRONG_SIZE},
	{"subsampled.j2k", FIF_J2K, subsampled_j2k, 60, 38, LOGO_BUILT},
	{"subsampled-across.j2k", FIF_J2K, subsampled_across_j2k, 60, 38, LOGO_BUILT},
	{"subsampled-down.j2k", FIF_J2K, subsampled_down_j2k, 60, 38, LOGO_BUILT},
	{"jng-chunks-before-data.mng", FIF_MNG, mng_jng_chunks_before_data, 60, 38, LOGO_BUILT},
	{"wide-pixels.dng", FIF_RAW, dng_wide_pixels, 0, 0, LOGO_BUILT},
	{"square.dng", FIF_RAW, dng_square, 50, 50, LOGO_WRONG_SIZE},
	{"jng-header-lies.mng", FIF_MNG, mng_jng_header_lies, 60, 38, LOGO_BUILT},
	{"png.mng", FIF_MNG, mng_png, 60, 38, LOGO_BUILT},
	{"png-wide.mng", FIF_MNG, mng_png_wide, 61, 38, LOGO_WRONG_SIZE},
	{"junk-before-marker.jpg", FIF_JPEG, jpeg_with_junk, 60, 38, LOGO_BUILT},
	{"unspaced.xbm", FIF_XBM, xbm_unspaced_right, 60, 38, LOGO_BUILT},
	{"unspaced-wide.xbm", FIF_XBM, xbm_unspaced_wide, 61, 38, LOGO_WRONG_SIZE},
	{"char.xbm", FIF_XBM, xbm_char, 60, 38, LOGO_BUILT},
	{"char-wide.xbm", FIF_XBM, xbm_char_wide, 61, 38, LOGO_WRONG_SIZE},
	{"unsigned-char-wide.xbm", FIF_XBM, xbm_unsigned_char_wide, 61, 38, LOGO_WRONG_SIZE},
	{"short.xbm", FIF_XBM, xbm_short, 60, 38, LOGO_BUILT},
	{"short-wide.xbm", FIF_XBM, xbm_short_wide, 61, 38, LOGO_WRONG_SIZE},
	{"12-bit.jpg", FIF_JPEG, jpeg_12bit, 0, 0, LOGO_NOT_LOADABLE},
	{"12-bit-wide.jpg", FIF_JPEG, jpeg_12bit_wide, 0, 0, LOGO_NOT_LOADABLE},
	{"lossless-wide.jpg", FIF_JPEG, jpeg_lossless, 0, 0, LOGO_NOT_LOADABLE},
	{"hierarchical-wide.jpg", FIF_JPEG, jpeg_hierarchical, 0, 0, LOGO_NOT_LOADABLE},
	{"sof6-wide.jpg", FIF_JPEG, jpeg_sof6, 0, 0, LOGO_NOT_LOADABLE},
	{"sof7-wide.jpg", FIF_JPEG, jpeg_sof7, 0, 0, LOGO_NOT_LOADABLE},
	{"sof11-wide.jpg", FIF_JPEG, jpeg_sof11, 0, 0, LOGO_NOT_LOADABLE},
	{"sof13-wide.jpg", FIF_JPEG, jpeg_sof13, 0, 0, LOGO_NOT_LOADABLE},
	{"sof14-wide.jpg", FIF_JPEG, jpeg_sof14, 0, 0, LOGO_NOT_LOADABLE},
	{"sof15-wide.jpg", FIF_JPEG, jpeg_sof15, 0, 0, LOGO_NOT_LOADABLE},
	{"os2-v2-wide.bmp", FIF_BMP, bmp_os2_v2, 0, 0, LOGO_NOT_LOADABLE},
	{"table.gif", FIF_GIF, gif_table_right, 60, 38, LOGO_BUILT},
	{"table-wide.gif", FIF_GIF, gif_table_wide, 61, 38, LOGO_WRONG_SIZE},
	{"half-frame.pict", FIF_PICT, pict_half_frame, 60, 38, LOGO_BUILT, true},
};

TEST_P(Header, AgreesWithFreeImagesOwnDecode)
{
	const edge_case &c = GetParam();
	if (c.imagemagick && !have_command("convert"))
		SKIP_FOR_WANT_OF("ImageMagick's convert");
	bytes file = c.make();
	ASSERT_FALSE(file.empty()) << "the case could not be made";
	temp_dir dir;
	std::string path = dir / c.file;
	write_file(path, file);

	open_image header(path);
	ASSERT_TRUE(header.ok);
	ASSERT_EQ(FreeImage_GetFileTypeFromHandle(&header.src.io, header.src.handle(), 0), c.fif);
	image_source_rewind(&header.src);
	unsigned hw = 0, hh = 0;
	int sure = read_image_size(c.fif, &header.src, &hw, &hh);
	EXPECT_EQ(sure, c.header_w != 0) << hw << " x " << hh;
	if (sure) {
		EXPECT_EQ(hw, c.header_w);
		EXPECT_EQ(hh, c.header_h);
	}

	bitmap dib(FreeImage_Load(c.fif, path.c_str(), 0), FreeImage_Unload);
	logo_outcome decoded = !dib ? LOGO_NOT_LOADABLE
	                       : FreeImage_GetWidth(dib.get()) == 60 && FreeImage_GetHeight(dib.get()) == 38
	                           ? LOGO_BUILT
	                           : LOGO_WRONG_SIZE;
	EXPECT_EQ(decoded, c.expected);
	if (sure && dib) {
		EXPECT_EQ(hw, FreeImage_GetWidth(dib.get()));
		EXPECT_EQ(hh, FreeImage_GetHeight(dib.get()));
	}

	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	unsigned char block[LOGO_PIXEL_BYTES];
	EXPECT_EQ(build_logo_pixels(fd, (long)file.size(), block), c.expected);
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(Files, Header, testing::ValuesIn(edge_cases),
                         [](const auto &info) { return test_name_of(info.param.file); });

} // namespace
