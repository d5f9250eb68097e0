/* The check of a prepared image, over memory and fed in pieces, and the CRC
 * beneath both: vordalune_crc16 continues a CRC over a piece of any size,
 * and both checks are thin layers over it and over two rules shared by them,
 * reading the header and bounding the length field.
 *
 * The table of the CRC is derived from the polynomial by the preprocessor,
 * never typed: entry i is the register i << 8 stepped eight times, most
 * significant bit first, the effect of one byte on a register whose low byte
 * is zero. The table-free form takes the same eight steps for every byte.
 */
#include "vordalune_image.h"

/* One step of the register: shift out the top bit, and subtract (XOR) the
   polynomial if it was set. Bits above the 16th are cut by the caller. */
#define VORDALUNE_STEP(r) (((r) << 1) ^ ((((r) >> 15) & 1u) * VORDALUNE_CRC_POLY))

#ifndef VORDALUNE_CRC_TABLE_FREE

#define VORDALUNE_STEP4(r) VORDALUNE_STEP(VORDALUNE_STEP(VORDALUNE_STEP(VORDALUNE_STEP(r))))
#define VORDALUNE_ENTRY(i) (uint16_t)(VORDALUNE_STEP4(VORDALUNE_STEP4((uint32_t)(i) << 8)) & 0xFFFFu)
#define VORDALUNE_ROW4(i)                                                                      \
	VORDALUNE_ENTRY(i), VORDALUNE_ENTRY((i) + 1), VORDALUNE_ENTRY((i) + 2),                \
		VORDALUNE_ENTRY((i) + 3)
#define VORDALUNE_ROW16(i)                                                                     \
	VORDALUNE_ROW4(i), VORDALUNE_ROW4((i) + 4), VORDALUNE_ROW4((i) + 8), VORDALUNE_ROW4((i) + 12)
#define VORDALUNE_ROW64(i)                                                                     \
	VORDALUNE_ROW16(i), VORDALUNE_ROW16((i) + 16), VORDALUNE_ROW16((i) + 32),              \
		VORDALUNE_ROW16((i) + 48)

static const uint16_t vordalune_crc_table[256] = {VORDALUNE_ROW64(0), VORDALUNE_ROW64(64),
						   VORDALUNE_ROW64(128), VORDALUNE_ROW64(192)};

uint16_t vordalune_crc16(uint16_t crc, const void *data, size_t n)
{
	const unsigned char *p = (const unsigned char *)data;
	while (n-- > 0)
		crc = (uint16_t)(crc << 8 ^ vordalune_crc_table[(crc >> 8 ^ *p++) & 0xFFu]);
	return crc;
}

#else

uint16_t vordalune_crc16(uint16_t crc, const void *data, size_t n)
{
	const unsigned char *p = (const unsigned char *)data;
	while (n-- > 0) {
		uint32_t r = (uint32_t)(crc ^ (unsigned)*p++ << 8);
		int k;
		for (k = 0; k < 8; k++)
			r = VORDALUNE_STEP(r);
		crc = (uint16_t)r;
	}
	return crc;
}

#endif

/* Fills info's version and length field from the header's eight bytes. */
static void vordalune_read_header(const unsigned char *h, struct vordalune_info *info)
{
	info->major = (uint16_t)(h[0] | h[1] << 8);
	info->minor = (uint16_t)(h[2] | h[3] << 8);
	info->length = (uint32_t)h[4] | (uint32_t)h[5] << 8 | (uint32_t)h[6] << 16 |
		       (uint32_t)h[7] << 24;
}

/* Whether length is a length that preparation gives, and no more than the
   bytes there are. */
static int vordalune_length_fits(uint32_t length, uint32_t there)
{
	return length % VORDALUNE_BLOCK_SIZE == 0 && length >= VORDALUNE_MIN_PREPARED_LENGTH &&
	       length <= there;
}

/* No image is longer than the length field can say: more bytes are as many. */
static uint32_t vordalune_clamp(size_t n)
{
	return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
}

enum vordalune_verdict vordalune_check(const void *image, size_t available,
				       struct vordalune_info *info)
{
	const unsigned char *p = (const unsigned char *)image;
	if (available < VORDALUNE_HEADER_END)
		return VORDALUNE_TOO_SHORT;
	vordalune_read_header(p + VORDALUNE_MAJOR_OFFSET, info);
	if (!vordalune_length_fits(info->length, vordalune_clamp(available)))
		return VORDALUNE_BAD_LENGTH;
	p += info->length - VORDALUNE_TRAILER_SIZE;
	info->checksum = (uint16_t)(p[0] << 8 | p[1]);
	if (vordalune_crc16(0, image, info->length - VORDALUNE_TRAILER_SIZE) != info->checksum)
		return VORDALUNE_BAD_CHECKSUM;
	return VORDALUNE_PREPARED;
}

uint32_t vordalune_prepared_length(uint32_t content_length)
{
	return (content_length + VORDALUNE_BLOCK_SIZE + 1) & ~(uint32_t)(VORDALUNE_BLOCK_SIZE - 1);
}

void vordalune_stream_init(struct vordalune_stream *s)
{
	unsigned i;
	s->fed = 0;
	s->crc = 0;
	s->trailer = 0;
	for (i = 0; i < sizeof s->header; i++)
		s->header[i] = 0;
}

/* Where the run of bytes that the next one starts ends: the header's start,
   its end, the trailer's start, the image's end; or the bytes fed so far,
   when the length field rules out any more being the image's. Sets
   *trailer when the run is the trailer's. */
static uint32_t vordalune_stream_stop(const struct vordalune_stream *s, int *trailer)
{
	struct vordalune_info h;
	*trailer = 0;
	if (s->fed < VORDALUNE_MAJOR_OFFSET)
		return VORDALUNE_MAJOR_OFFSET;
	if (s->fed < VORDALUNE_HEADER_END)
		return VORDALUNE_HEADER_END;
	vordalune_read_header(s->header, &h);
	if (!vordalune_length_fits(h.length, 0xFFFFFFFFu))
		return s->fed;
	if (s->fed < h.length - VORDALUNE_TRAILER_SIZE)
		return h.length - VORDALUNE_TRAILER_SIZE;
	*trailer = 1;
	return h.length;
}

void vordalune_stream_feed(struct vordalune_stream *s, const void *data, size_t n)
{
	const unsigned char *p = (const unsigned char *)data;
	while (n > 0) {
		int trailer;
		uint32_t k = vordalune_stream_stop(s, &trailer) - s->fed, i;
		if (k == 0)
			return;
		if (k > n)
			k = (uint32_t)n;
		if (trailer) {
			for (i = 0; i < k; i++)
				s->trailer = (uint16_t)(s->trailer << 8 | p[i]);
		} else {
			if (s->fed >= VORDALUNE_MAJOR_OFFSET && s->fed < VORDALUNE_HEADER_END)
				for (i = 0; i < k; i++)
					s->header[s->fed - VORDALUNE_MAJOR_OFFSET + i] = p[i];
			s->crc = vordalune_crc16(s->crc, p, k);
		}
		s->fed += k;
		p += k;
		n -= k;
	}
}

enum vordalune_verdict vordalune_stream_finish(const struct vordalune_stream *s,
					       struct vordalune_info *info)
{
	if (s->fed < VORDALUNE_HEADER_END)
		return VORDALUNE_TOO_SHORT;
	vordalune_read_header(s->header, info);
	if (!vordalune_length_fits(info->length, s->fed))
		return VORDALUNE_BAD_LENGTH;
	info->checksum = s->trailer;
	if (s->crc != s->trailer)
		return VORDALUNE_BAD_CHECKSUM;
	return VORDALUNE_PREPARED;
}
