/* The test firmware for an emulated RISC-V rv32 board (qemu's virt, with no
 * firmware before it): it carries its version in the header that the
 * device library defines, checks its own image as flashed and a copy of it
 * at an odd address, and ends with the verdict as its exit status, through
 * semihosting. The core starts at the image's first byte: two instructions
 * there (.start) set the stack and go to reset.
 */
#include <stdint.h>

#include "firmware.h"
#include "vordalune_image.h"

VORDALUNE_HEADER(FIRMWARE_MAJOR, FIRMWARE_MINOR);

__asm__(".section .start, \"ax\"\n"
	".globl start\n"
	"start:\n"
	"	la sp, stack_top\n"
	"	j reset\n"
	".previous\n");

/* Semihosting's extended exit: qemu ends with status as its own. The three
   instructions are the semihosting call, uncompressed, within one page. */
static void exit_with(uint32_t status)
{
	uint32_t block[2] = {0x20026u /* ADP_Stopped_ApplicationExit */, status};
	register uint32_t op __asm__("a0") = 0x20u; /* SYS_EXIT_EXTENDED */
	register uint32_t *arg __asm__("a1") = block;
	__asm__ volatile(".option push\n\t.option norvc\n\t.balign 16\n\t"
			 "slli x0, x0, 0x1f\n\tebreak\n\tsrai x0, x0, 7\n\t.option pop"
			 :
			 : "r"(op), "r"(arg)
			 : "memory");
	for (;;)
		;
}

void reset(void);

void reset(void)
{
	unsigned char *p;
	for (p = bss_start; p < bss_end; p++)
		*p = 0;
	exit_with(check_own_image());
}
