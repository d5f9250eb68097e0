/* The test firmware's check of its own image, on any core. */
#include "firmware.h"

#include "vordalune_image.h"

/* Room for the image prepared twice, and one byte before it. */
#define COPY_SIZE 8192u
static unsigned char copy[COPY_SIZE + 1];

/* The verdict over the n bytes at p, whole and fed in pieces of 7. */
static uint32_t verdict(const unsigned char *p, size_t n)
{
	struct vordalune_info info, streamed;
	struct vordalune_stream s;
	enum vordalune_verdict v = vordalune_check(p, n, &info);
	size_t at;
	vordalune_stream_init(&s);
	for (at = 0; at < n; at += 7)
		vordalune_stream_feed(&s, p + at, n - at < 7 ? n - at : 7);
	if (vordalune_stream_finish(&s, &streamed) != v)
		return pieces_disagree;
	return (uint32_t)v;
}

uint32_t check_own_image(void)
{
	const size_t slot = (size_t)(slot_end - image_start);
	/* The copy holds the image and more, as long as its length field is
	   no more than twice prepared. */
	const size_t n = vordalune_prepared_length((uint32_t)(content_end - image_start)) + 16u;
	volatile unsigned char *to = copy + 1; /* a byte copy, never a call to memcpy */
	uint32_t v = verdict(image_start, slot);
	size_t i;
	if (v > VORDALUNE_PREPARED_TWICE || n > COPY_SIZE)
		return v;
	for (i = 0; i < n; i++)
		to[i] = image_start[i];
	return verdict(copy + 1, n) == v ? v : copy_disagrees;
}
