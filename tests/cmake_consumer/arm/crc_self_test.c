#include "firmware.h"

#include "vordalune_image.h"

int firmware_crc_works(void)
{
	return vordalune_crc16(0, "123456789", 9) == VORDALUNE_CRC_CHECK;
}
