/* What the test firmware's two starts (firmware.c for Cortex-M,
 * firmware_rv32.c for RISC-V) share: the exit statuses past the verdicts,
 * the linker script's symbols, and the check of the image as flashed.
 */
#ifndef FIRMWARE_H
#define FIRMWARE_H

#include <stdint.h>

enum {
	pieces_disagree = 5, /* the check fed in pieces said otherwise */
	no_interrupt = 6,    /* PendSV did not run through the vector table */
	fault = 7,           /* a fault, through either table: an unaligned load trapped */
	copy_disagrees = 8   /* the copy at an odd address was judged otherwise */
};

/* From the linker script: the flash slot, and where the content ends. */
extern const unsigned char image_start[], content_end[], slot_end[];
extern unsigned char bss_start[], bss_end[];

/* The verdict on the image as flashed, the slot's size available, whole and
   fed in pieces of 7; then on a copy in RAM at an odd address, as an
   updater might receive it, where loads wider than a byte are unaligned:
   the status to exit with. */
uint32_t check_own_image(void);

#endif
