#include "firmware.h"

#include "vordalune_image.h"

void reset(void)
{
	static const unsigned char byte = 0x31;
	volatile int works = firmware_main() && vordalune_crc16(0, &byte, 1) != 0;
	(void)works;
	for (;;)
		;
}

/* GCC may call memset from freestanding code (optimised, the device
   library's stream init does); a board's C library has it. */
void *memset(void *s, int c, size_t n)
{
	volatile unsigned char *p = s;
	while (n-- > 0)
		*p++ = (unsigned char)c;
	return s;
}
