/* The check of a prepared image, over memory and fed in pieces, and the CRC
 * beneath both: vordalune_crc16 continues a CRC over a piece of any size,
 * and both checks are thin layers over it and over three rules shared by
 * them: reading the header, bounding the length field, and the verdict on
 * the trailer.
 *
 * The table of the CRC is derived from the polynomial by the preprocessor,
 * never typed: entry i is the register i << 8 stepped eight times, most
 * significant bit first, the effect of one byte on a register whose low byte
 * is zero. The table-free form takes the same eight steps for every byte.
 *
 * The CRC with initial value 0 is linear over GF(2): the register after a
 * message is the message as a polynomial, times x^16, modulo the CRC's
 * polynomial P = x^16 + 0x1021. So two messages that differ in a few bytes
 * have registers that differ by the CRC of the difference alone, and a
 * register carried over n zero bytes is multiplied by x^(8n) modulo P, which
 * square-and-multiply gives in 32 steps whatever n is. This is how an image
 * prepared twice is told without a second pass over it.
 *
 * Shifts are of unsigned operands and conversions explicit, so that the
 * code means the same where int and size_t are 16 bits wide.
 */
#include "vordalune_image.h"

/* The register is kept in the top 16 bits of 32 (r << 16), where the bit
   that a step shifts out is the sign bit. One step: shift it out, and
   subtract (XOR) the polynomial if it was set, by a mask rather than a
   multiply, which costs up to 32 cycles on the smallest cores. */
#define VORDALUNE_TOP_POLY ((uint32_t)VORDALUNE_CRC_POLY << 16)
#define VORDALUNE_STEP(r)  ((r) << 1 ^ (VORDALUNE_TOP_POLY & (0u - ((r) >> 31))))

#ifndef VORDALUNE_CRC_TABLE_FREE

#define VORDALUNE_STEP4(r) VORDALUNE_STEP(VORDALUNE_STEP(VORDALUNE_STEP(VORDALUNE_STEP(r))))
#define VORDALUNE_ENTRY(i) (uint16_t)(VORDALUNE_STEP4(VORDALUNE_STEP4((uint32_t)(i) << 24)) >> 16)
#define VORDALUNE_ROW4(i)                                                                                    \
	VORDALUNE_ENTRY(i), VORDALUNE_ENTRY((i) + 1), VORDALUNE_ENTRY((i) + 2), VORDALUNE_ENTRY((i) + 3)
#define VORDALUNE_ROW16(i)                                                                                   \
	VORDALUNE_ROW4(i), VORDALUNE_ROW4((i) + 4), VORDALUNE_ROW4((i) + 8), VORDALUNE_ROW4((i) + 12)
#define VORDALUNE_ROW64(i)                                                                                   \
	VORDALUNE_ROW16(i), VORDALUNE_ROW16((i) + 16), VORDALUNE_ROW16((i) + 32), VORDALUNE_ROW16((i) + 48)

static const uint16_t vordalune_crc_table[256] = {VORDALUNE_ROW64(0), VORDALUNE_ROW64(64),
						  VORDALUNE_ROW64(128), VORDALUNE_ROW64(192)};

uint16_t vordalune_crc16(uint16_t crc, const void *data, size_t n)
{
	const unsigned char *p = (const unsigned char *)data;
	while (n-- > 0)
		crc = (uint16_t)((unsigned)crc << 8 ^ vordalune_crc_table[(crc >> 8 ^ *p++) & 0xFFu]);
	return crc;
}

#else

uint16_t vordalune_crc16(uint16_t crc, const void *data, size_t n)
{
	const unsigned char *p = (const unsigned char *)data;
	uint32_t r = (uint32_t)crc << 16;
	while (n-- > 0) {
		int k;
		r ^= (uint32_t)*p++ << 24;
		for (k = 0; k < 8; k++)
			r = VORDALUNE_STEP(r);
	}
	return (uint16_t)(r >> 16);
}

#endif

/* The byte at p, read as one byte whatever the compiler would merge: p has
   no alignment, and a core that traps unaligned loads (Cortex-M with
   CCR.UNALIGN_TRP, many RISC-V) faults on the halfword and word loads that
   GCC and clang make of neighbouring byte reads combined by shifts. A
   volatile access is one that no compiler may widen or merge. The header's
   fields are read this way, and the bytes that the streamed check keeps;
   the CRC's loop uses each byte apart, which GCC and clang do not widen
   (the test firmware checks a copy at an odd address with unaligned loads
   trapping). */
static unsigned vordalune_byte(const unsigned char *p)
{
	return *(const volatile unsigned char *)p;
}

/* The four bytes at p as a little-endian number. */
static uint32_t vordalune_le32(const unsigned char *p)
{
	uint32_t v = 0;
	int i;
	for (i = 3; i >= 0; i--)
		v = v << 8 | vordalune_byte(p + i);
	return v;
}

/* Fills info's version and length field from the header's eight bytes. */
static void vordalune_read_header(const unsigned char *h, struct vordalune_info *info)
{
	const uint32_t version = vordalune_le32(h);
	info->major = (uint16_t)(version & 0xFFFFu);
	info->minor = (uint16_t)(version >> 16);
	info->length = vordalune_le32(h + 4);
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
#if SIZE_MAX > 0xFFFFFFFFu
	if (n > 0xFFFFFFFFu)
		return 0xFFFFFFFFu;
#endif
	return (uint32_t)n;
}

/* a times b modulo P, as polynomials over GF(2) of degree below 16, each
   in the top 16 bits as the register is: b's bits from the top, a added for
   each that is set, the sum multiplied by x (one step) before the next. */
static uint32_t vordalune_multiply(uint32_t a, uint32_t b)
{
	uint32_t r = 0;
	int k;
	for (k = 0; k < 16; k++, b <<= 1)
		r = VORDALUNE_STEP(r) ^ (a & (0u - (b >> 31)));
	return r;
}

/* Whether a prepared image of length bytes looks prepared twice: whether
   its first length - 16 bytes, whose register as they stand is crc_first,
   are a prepared image once their length field says so, as a first run
   stamped it; that is, whether the register of that image is 0. It differs
   from crc_first by the register of the difference alone, the field's bits
   length ^ (length - 16), carried over the bytes after the header: times
   x^(8n) for n bytes, the powers x^8, x^16, x^32... by squaring, one for
   each bit of n. */
static int vordalune_twice(uint32_t length, uint16_t crc_first)
{
	const uint32_t first = length - VORDALUNE_BLOCK_SIZE, change = length ^ first;
	const unsigned char field[4] = {(unsigned char)(change & 0xFFu), (unsigned char)(change >> 8 & 0xFFu),
					(unsigned char)(change >> 16 & 0xFFu), (unsigned char)(change >> 24)};
	uint32_t crc, square = (uint32_t)1 << 24 /* x^8 */, n;
	if (first < VORDALUNE_MIN_PREPARED_LENGTH)
		return 0;
	crc = (uint32_t)vordalune_crc16(0, field, sizeof field) << 16;
	/* One product a turn, for the code's size: crc times the square for
	   n's lowest bit if it is set (then clear), else the next square. */
	for (n = first - VORDALUNE_HEADER_END; n != 0;) {
		const uint32_t product = vordalune_multiply(n & 1u ? crc : square, square);
		if (n & 1u)
			crc = product, n ^= 1u;
		else
			square = product, n >>= 1;
	}
	return crc >> 16 == crc_first;
}

/* The verdict on an image of a length that fits, from the registers over its
   first length - 16 bytes and over all its bytes, the trailer's too, which
   is 0 exactly when the trailer is the CRC of the bytes before it. */
static enum vordalune_verdict vordalune_verdict_of(uint32_t length, uint16_t crc_first, uint16_t crc_all)
{
	if (crc_all != 0)
		return VORDALUNE_BAD_CHECKSUM;
	if (vordalune_twice(length, crc_first))
		return VORDALUNE_PREPARED_TWICE;
	return VORDALUNE_PREPARED;
}

enum vordalune_verdict vordalune_check(const void *image, size_t available, struct vordalune_info *info)
{
	const unsigned char *p = (const unsigned char *)image;
	uint16_t crc_first;
	size_t first;
	if (available < VORDALUNE_HEADER_END)
		return VORDALUNE_TOO_SHORT;
	vordalune_read_header(p + VORDALUNE_MAJOR_OFFSET, info);
	if (!vordalune_length_fits(info->length, vordalune_clamp(available)))
		return VORDALUNE_BAD_LENGTH;
	/* It fits in size_t now: the length is at most available. */
	first = (size_t)(info->length - VORDALUNE_BLOCK_SIZE);
	crc_first = vordalune_crc16(0, p, first);
	/* The trailer where the verdict says it is the CRC. */
	info->checksum = vordalune_crc16(crc_first, p + first, VORDALUNE_BLOCK_SIZE - VORDALUNE_TRAILER_SIZE);
	return vordalune_verdict_of(info->length, crc_first,
				    vordalune_crc16(info->checksum,
						    p + first + VORDALUNE_BLOCK_SIZE - VORDALUNE_TRAILER_SIZE,
						    VORDALUNE_TRAILER_SIZE));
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
	s->crc_first = 0;
	s->trailer = 0;
	for (i = 0; i < sizeof s->header; i++)
		s->header[i] = 0;
}

/* The length field's value once the header is in, if it is a length that
   preparation gives; 0 before the header is in, or if it is not. */
static uint32_t vordalune_stream_length(const struct vordalune_stream *s)
{
	struct vordalune_info h;
	if (s->fed < VORDALUNE_HEADER_END)
		return 0;
	vordalune_read_header(s->header, &h);
	return vordalune_length_fits(h.length, 0xFFFFFFFFu) ? h.length : 0;
}

/* Where the run of bytes that the next one starts ends: the header's start,
   its end, the last block's start, the image's end (length, 0 while
   unknown); or the bytes fed so far, when the length field rules out any
   more being the image's. */
static uint32_t vordalune_stream_stop(const struct vordalune_stream *s, uint32_t length)
{
	if (s->fed < VORDALUNE_MAJOR_OFFSET)
		return VORDALUNE_MAJOR_OFFSET;
	if (s->fed < VORDALUNE_HEADER_END)
		return VORDALUNE_HEADER_END;
	if (length == 0)
		return s->fed;
	if (s->fed < length - VORDALUNE_BLOCK_SIZE)
		return length - VORDALUNE_BLOCK_SIZE;
	return length;
}

/* Takes the bytes of one run: the header's kept, the last block's shifted
   through the trailer, which holds the last two at the end. */
void vordalune_stream_feed(struct vordalune_stream *s, const void *data, size_t n)
{
	const unsigned char *p = (const unsigned char *)data;
	while (n > 0) {
		uint32_t length = vordalune_stream_length(s), i;
		uint32_t left = vordalune_stream_stop(s, length) - s->fed;
		size_t k = n;
		if (left == 0)
			return;
		if (left < k)
			k = (size_t)left;
		if (s->fed >= VORDALUNE_MAJOR_OFFSET && s->fed < VORDALUNE_HEADER_END)
			for (i = 0; i < k; i++)
				s->header[s->fed - VORDALUNE_MAJOR_OFFSET + i] =
					(unsigned char)vordalune_byte(p + i);
		else if (length != 0 && s->fed >= length - VORDALUNE_BLOCK_SIZE)
			for (i = 0; i < k; i++)
				s->trailer = (uint16_t)((unsigned)s->trailer << 8 | vordalune_byte(p + i));
		s->crc = vordalune_crc16(s->crc, p, k);
		s->fed += (uint32_t)k;
		if (length != 0 && s->fed == length - VORDALUNE_BLOCK_SIZE)
			s->crc_first = s->crc;
		p += k;
		n -= k;
	}
}

enum vordalune_verdict vordalune_stream_finish(const struct vordalune_stream *s, struct vordalune_info *info)
{
	if (s->fed < VORDALUNE_HEADER_END)
		return VORDALUNE_TOO_SHORT;
	vordalune_read_header(s->header, info);
	if (!vordalune_length_fits(info->length, s->fed))
		return VORDALUNE_BAD_LENGTH;
	info->checksum = s->trailer;
	return vordalune_verdict_of(info->length, s->crc_first, s->crc);
}
