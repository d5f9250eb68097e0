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
 * Configuration, by macro at compile time:
 *   VORDALUNE_CRC_TABLE_FREE  the CRC without its 512-byte table: smaller,
 *                             about eight times slower, the same results.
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
	VORDALUNE_PREPARED = 0,    /* length, trailer and CRC agree */
	VORDALUNE_TOO_SHORT = 1,   /* fewer than VORDALUNE_HEADER_END bytes */
	VORDALUNE_BAD_LENGTH = 2,  /* the length field is not a multiple of 16,
				      below 400, or past the bytes there are */
	VORDALUNE_BAD_CHECKSUM = 3 /* the trailer is not the CRC of the bytes
				      before it */
};

/* What the header and trailer hold. major, minor and length are set whenever
   the header could be read (every verdict but TOO_SHORT); checksum, the
   trailer, when the verdict is PREPARED. */
struct vordalune_info {
	uint16_t major, minor;
	uint32_t length;
	uint16_t checksum;
};

/* Carries the CRC register crc over the n bytes at data and gives the new
   register: vordalune_crc16(0, data, n) is the CRC of those bytes, and a
   message may be fed in pieces of any size. Reads exactly n bytes. */
uint16_t vordalune_crc16(uint16_t crc, const void *data, size_t n);

/* Checks the image at image, of which available bytes may be read (a whole
   flash slot, say). Reads at most the first available bytes, whatever the
   length field says, and none past the length field's value. info must not
   be NULL; it is filled as its definition says. */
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
	uint16_t crc;            /* over the bytes before the trailer */
	uint16_t trailer;        /* the trailer's bytes so far */
	unsigned char header[8]; /* bytes 388 to 395 */
};

void vordalune_stream_init(struct vordalune_stream *s);
void vordalune_stream_feed(struct vordalune_stream *s, const void *data, size_t n);
enum vordalune_verdict vordalune_stream_finish(const struct vordalune_stream *s, struct vordalune_info *info);

/* The header as the firmware defines it, to be placed at image offset 388:
   VORDALUNE_HEADER(1, 2); in one source file puts version 1.2 and a length
   of 0 in the section .vordalune_header, which the linker-script snippet
   vordalune_image.ld places and checks. Little-endian targets only, as the
   fields are stored as the CPU stores them. */
struct vordalune_header {
	uint16_t major, minor;
	uint32_t length;
};

#if defined(__GNUC__)
#define VORDALUNE_HEADER(major, minor)                                                                       \
	__attribute__((section(".vordalune_header"), used))                                                  \
	const struct vordalune_header vordalune_header = {(major), (minor), 0}
#endif

#ifdef __cplusplus
}
#endif

#endif
