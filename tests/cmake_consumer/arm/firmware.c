#include "firmware.h"

#include "vordalune_image.h"

/* The header lies at the start of the image: content up to the version
   fields, little-endian as on the board, then the length that preparation
   stamps. */
struct header {
	unsigned char start[388];
	unsigned short major, minor;
	unsigned int length;
};

__attribute__((section(".header"), used))
const struct header header = {{0}, FIRMWARE_MAJOR, FIRMWARE_MINOR, 0};

/* A number that the test changes, as an edit of the program would. */
__attribute__((used)) const unsigned int build_number = FIRMWARE_BUILD;

/* The header alone is no prepared image. */
int firmware_main(void)
{
	struct vordalune_info info;
	return vordalune_check(&header, sizeof header, &info) != VORDALUNE_PREPARED && firmware_crc_works();
}
