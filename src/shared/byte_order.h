// Little- and big-endian integers read from and written to byte arrays, one
// byte at a time, so neither the host's byte order nor alignment matters:
// the archive's pixel words (be16, put_be16), image headers, the protocol.
#ifndef CRESTPACK_BYTE_ORDER_H
#define CRESTPACK_BYTE_ORDER_H

#include <cstdint>

inline unsigned le16(const unsigned char *b) { return b[0] | (unsigned)b[1] << 8; }
inline unsigned le32(const unsigned char *b) { return le16(b) | le16(b + 2) << 16; }
inline unsigned be16(const unsigned char *b) { return (unsigned)b[0] << 8 | b[1]; }
inline unsigned be32(const unsigned char *b) { return be16(b) << 16 | be16(b + 2); }

inline uint64_t le64(const unsigned char *b)
{
	return (uint64_t)le32(b) | (uint64_t)le32(b + 4) << 32;
}

inline void put_be16(unsigned char *b, unsigned v)
{
	b[0] = (unsigned char)(v >> 8);
	b[1] = (unsigned char)v;
}

inline void put_be32(unsigned char *b, unsigned v)
{
	put_be16(b, v >> 16);
	put_be16(b + 2, v & 0xFFFF);
}

inline void put_le32(unsigned char *b, unsigned v)
{
	for (int i = 0; i < 4; i++)
		b[i] = (unsigned char)(v >> (8 * i));
}

inline void put_le64(unsigned char *b, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[i] = (unsigned char)(v >> (8 * i));
}

#endif
