// The unavoidable part of crestpack's work, for the benchmark to hold
// crestpack against: the image library's decoding and PNG encoding, with
// nothing else around them.
//
//   codec_floor build ARCHIVE IMAGE...   read each file once, recognise and
//                                        decode it from memory, convert to
//                                        32 bits, write 4703 bytes
//   codec_floor extract DIR ARCHIVE      per record: 16-bit picture from the
//                                        words, 32-bit conversion, alpha on
//                                        the scanlines, PNG saved in DIR
//   codec_floor calls ARCHIVE FILE...    no decoding: the system calls that
//                                        a program handing each file to
//                                        another process cannot do without
//                                        (open, fstat, close) and
//                                        4703 bytes a file written, in
//                                        writes of 64 records
//
// It uses the allocator as it comes: nothing is tuned that crestpack tunes.
#include <FreeImage.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int floor_build(const char *archive, int n, char **files)
{
	FILE *out = fopen(archive, "wb");
	if (!out)
		return 1;
	std::vector<unsigned char> data;
	unsigned char record[4703];
	for (int i = 0; i < n; i++) {
		FILE *f = fopen(files[i], "rb");
		if (!f)
			continue;
		fseek(f, 0, SEEK_END);
		long size = ftell(f);
		fseek(f, 0, SEEK_SET);
		data.resize((size_t)size);
		size_t got = fread(data.data(), 1, data.size(), f);
		fclose(f);
		FIMEMORY *mem = FreeImage_OpenMemory(data.data(), (DWORD)got);
		FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(mem, 0);
		FIBITMAP *dib = FreeImage_LoadFromMemory(fif, mem, 0);
		FreeImage_CloseMemory(mem);
		if (!dib)
			continue;
		FIBITMAP *dib32 = FreeImage_ConvertTo32Bits(dib);
		FreeImage_Unload(dib);
		memset(record, 0, sizeof record);
		for (int y = 0; y < 38; y++) {
			const BYTE *p = FreeImage_GetScanLine(dib32, 37 - y);
			for (int x = 0; x < 60; x++, p += 4) {
				unsigned w = (p[2] >> 3) << 10 | (p[1] >> 3) << 5 | p[0] >> 3 | (p[3] ? 0x8000 : 0);
				record[23 + y * 120 + 2 * x] = (unsigned char)(w >> 8);
				record[24 + y * 120 + 2 * x] = (unsigned char)w;
			}
		}
		FreeImage_Unload(dib32);
		fwrite(record, 1, sizeof record, out);
	}
	return fclose(out) != 0;
}

int floor_extract(const char *dir, const char *archive)
{
	FILE *in = fopen(archive, "rb");
	if (!in)
		return 1;
	unsigned char record[4703];
	unsigned short words[2340];
	while (fread(record, 1, sizeof record, in) == sizeof record) {
		for (int k = 0; k < 2340; k++)
			words[k] = (unsigned short)(record[23 + 2 * k] << 8 | record[24 + 2 * k]);
		FIBITMAP *dib16 = FreeImage_ConvertFromRawBits(reinterpret_cast<BYTE *>(words), 60, 38,
		                                               120, 16, 0x7C00, 0x03E0, 0x001F, TRUE);
		FIBITMAP *dib32 = FreeImage_ConvertTo32Bits(dib16);
		FreeImage_Unload(dib16);
		for (int y = 0; y < 38; y++) {
			BYTE *p = FreeImage_GetScanLine(dib32, 37 - y);
			for (int x = 0; x < 60; x++)
				p[4 * x + 3] = words[60 * y + x] & 0x8000 ? 0xFF : 0;
		}
		char name[24];
		memcpy(name, record, 23);
		name[23] = '\0';
		std::string path = std::string(dir) + "/" + name + ".png";
		FreeImage_Save(FIF_PNG, dib32, path.c_str(), PNG_DEFAULT);
		FreeImage_Unload(dib32);
	}
	fclose(in);
	return 0;
}

int floor_calls(const char *archive, int n, char **files)
{
	int out = open(archive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (out < 0)
		return 1;
	static unsigned char records[64 * 4703];
	int pending = 0;
	for (int i = 0; i < n; i++) {
		int fd = open(files[i], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
		if (fd < 0)
			continue;
		struct stat st;
		if (fstat(fd, &st) == 0 && ++pending == 64) {
			if (write(out, records, sizeof records) != (ssize_t)sizeof records)
				return 1;
			pending = 0;
		}
		close(fd);
	}
	if (pending > 0 && write(out, records, (size_t)pending * 4703) != (ssize_t)pending * 4703)
		return 1;
	return close(out) != 0;
}

} // namespace

int main(int argc, char **argv)
{
	FreeImage_Initialise(FALSE);
	if (argc >= 3 && strcmp(argv[1], "build") == 0)
		return floor_build(argv[2], argc - 3, argv + 3);
	if (argc == 4 && strcmp(argv[1], "extract") == 0)
		return floor_extract(argv[2], argv[3]);
	if (argc >= 3 && strcmp(argv[1], "calls") == 0)
		return floor_calls(argv[2], argc - 3, argv + 3);
	fprintf(stderr, "usage: codec_floor build ARCHIVE IMAGE... | extract DIR ARCHIVE | "
	                "calls ARCHIVE FILE...\n");
	return 2;
}
