/* The device's side of a prepared image: its layout, its checksum, and the
 * check that a bootloader makes before it jumps to an image, or an updater
 * before it accepts one. C99, freestanding, no allocation and no global
 * state: the caller owns every buffer and every state struct.
 *
 *   0            388    390    392      396              len    nlen-2  nlen
 *   +------------+------+------+--------+----------------+------+-------+
 *   |  content   |major |minor | length |    content     | fill |  CRC  |
 *   |            | LE16 | LE16 |  LE32  |                | 0x55 | BE16  |
 *   +------------+------+------+--------+----------------+------+-------+
 *
 * A prepared image is nlen bytes long, nlen a multiple of 16 and at least
 * 400, and holds nlen in its length field; its last two bytes are the CRC of
 * every byte before them, the length field and the fill included. Bytes past
 * nlen (the rest of a flash slot, padding added in transit) are not the
 * image's and are never read.
 *
 * The image needs no alignment: every field is read a byte at a time, as no
 * compiler may merge into wider loads, so that a buffer at an odd address
 * is checked even where unaligned loads trap. The code is the same where
 * int is 16 bits wide.
 *
 * Configuration, by macro at compile time:
 *   VORDALUNE_CRC_TABLE_FREE  the CRC without its 512-byte table: smaller,
 *                             four to five times slower, the same results.
 */
#ifndef VORDALUNE_IMAGE_H
#define VORDALUNE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The layout. The header's fields are little-endian, the trailer big-endian. */
#define VORDALUNE_MAJOR_OFFSET        388u /* 16 bits */
#define VORDALUNE_MINOR_OFFSET        390u /* 16 bits */
#define VORDALUNE_LENGTH_OFFSET       392u /* 32 bits: 0 until prepared */
#define VORDALUNE_HEADER_END          396u /* the shortest image that can be prepared */
#define VORDALUNE_BLOCK_SIZE          16u  /* a prepared length is a multiple of it */
#define VORDALUNE_TRAILER_SIZE        2u
#define VORDALUNE_FILL_BYTE           0x55u
#define VORDALUNE_MIN_PREPARED_LENGTH 400u
/* The CRC: width 16, polynomial 0x1021, initial value 0, neither input nor
   output reflected, no final XOR. Its check value, the CRC of the ASCII
   digits "123456789", is 0x31C3. */
#define VORDALUNE_CRC_POLY  0x1021u
#define VORDALUNE_CRC_CHECK 0x31C3u

enum vordalune_verdict {
	VORDALUNE_PREPARED = 0,      /* length, trailer and CRC agree */
	VORDALUNE_TOO_SHORT = 1,     /* fewer than VORDALUNE_HEADER_END bytes */
	VORDALUNE_BAD_LENGTH = 2,    /* the length field is not a multiple of 16,
					below 400, or past the bytes there are */
	VORDALUNE_BAD_CHECKSUM = 3,  /* the trailer is not the CRC of the bytes
				       before it */
	VORDALUNE_PREPARED_TWICE = 4 /* prepared, but its first length - 16
					bytes are a prepared image too, as
					after a second run: its last block
					is fill and a trailer of no content */
};

/* What the header and trailer hold. major, minor and length are set whenever
   the header could be read (every verdict but TOO_SHORT); checksum, the
   trailer, when the verdict is PREPARED or PREPARED_TWICE. They are what
   the bytes say: a blank slot reads as version 65535.65535. Trust the
   version only after the verdict PREPARED. */
struct vordalune_info {
	uint16_t major, minor;
	uint32_t length;
	uint16_t checksum;
};

/* Carries the CRC register crc over the n bytes at data and gives the new
   register: vordalune_crc16(0, data, n) is the CRC of those bytes, and a
   message may be fed in pieces of any size. Reads exactly n bytes. */
uint16_t vordalune_crc16(uint16_t crc, const void *data, size_t n);

/* Checks the image at image, of any alignment, of which available bytes may
   be read (a whole flash slot, say). Reads at most the first available
   bytes, whatever the length field says, and none past the length field's
   value. info must not be NULL; it is filled as its definition says.

   PREPARED_TWICE is told by the CRC's linearity, with no second pass: an
   image prepared once whose first length - 16 bytes happen to be a prepared
   image too (a chance of about 1 in 65,536 for a build) is told the same;
   verify_db_bin --strict refuses the same images, so that a build can catch
   one before it ships. */
enum vordalune_verdict vordalune_check(const void *image, size_t available, struct vordalune_info *info);

/* The length that one preparation gives an image of content_length bytes
   (at most 0xFFFFFFEE): the smallest multiple of 16 that leaves room for the
   trailer. Firmware that knows its content length from its link tells an
   image prepared twice, which is prepared too but 16 bytes longer, by
   comparing info.length with it. */
uint32_t vordalune_prepared_length(uint32_t content_length);

/* The same check over an image that arrives in pieces: init, then feed each
   piece in order (of any size, down to one byte, as it comes), then finish,
   whose verdict and info are those that vordalune_check would give over all
   the bytes fed. finish may be called at any point and feeding go on after
   it. The bytes fed past the length field's value are ignored. The fields
   are the library's own. */
struct vordalune_stream {
	uint32_t fed;            /* bytes taken, up to the length field's value */
	uint16_t crc;            /* over the bytes taken */
	uint16_t crc_first;      /* over the bytes before the last block */
	uint16_t trailer;        /* the trailer's bytes so far */
	unsigned char header[8]; /* bytes 388 to 395 */
};

void vordalune_stream_init(struct vordalune_stream *s);
void vordalune_stream_feed(struct vordalune_stream *s, const void *data, size_t n);
enum vordalune_verdict vordalune_stream_finish(const struct vordalune_stream *s, struct vordalune_info *info);

/* The header as the firmware defines it, to be placed at image offset 388:
   VORDALUNE_HEADER(1, 2); in one source file defines vordalune_header, the
   eight bytes of version 1.2 and a length of 0, little-endian on any core.
   With GCC's attributes (GCC, clang, armclang) it is in the section
   .vordalune_header, which the linker-script snippet vordalune_image.ld
   places and checks. Other compilers get the plain array: name its section
   .vordalune_header as the compiler documents it (IAR: #pragma location =
   ".vordalune_header" before the line), or have the linker place the
   object vordalune_header at offset 388, and keep it from being discarded.
   VORDALUNE_HEADER_BYTES(major, minor) is the initializer alone. */
#define VORDALUNE_HEADER_SIZE (VORDALUNE_HEADER_END - VORDALUNE_MAJOR_OFFSET)
#define VORDALUNE_HEADER_BYTES(major, minor)                                                                 \
	{                                                                                                    \
		(unsigned char)((major)&0xFFu), (unsigned char)((major) >> 8 & 0xFFu),                       \
			(unsigned char)((minor)&0xFFu), (unsigned char)((minor) >> 8 & 0xFFu), 0, 0, 0, 0    \
	}

extern const unsigned char vordalune_header[VORDALUNE_HEADER_SIZE];

#if defined(__GNUC__)
#define VORDALUNE_HEADER(major, minor)                                                                       \
	__attribute__((section(".vordalune_header"), used))                                                  \
	const unsigned char vordalune_header[VORDALUNE_HEADER_SIZE] = VORDALUNE_HEADER_BYTES(major, minor)
#else
#define VORDALUNE_HEADER(major, minor)                                                                       \
	const unsigned char vordalune_header[VORDALUNE_HEADER_SIZE] = VORDALUNE_HEADER_BYTES(major, minor)
#endif

#ifdef __cplusplus
}
#endif

#endif
