/* A test firmware for an emulated Cortex-M3 board (qemu's mps2-an385): it
 * carries its version in the header that the device library defines,
 * checks its own image as flashed, and ends with the verdict as its exit
 * status, through semihosting. Before that it takes an interrupt through
 * its full vector table, which the relocated layout (FIRMWARE_RELOCATED)
 * reaches only through VTOR: a boot that did not would fault.
 */
#include <stdint.h>

#include "vordalune_image.h"

VORDALUNE_HEADER(FIRMWARE_MAJOR, FIRMWARE_MINOR);

/* Exit statuses past the verdicts. */
enum {
	prepared_twice = 4,   /* prepared, but not at the length that one run gives */
	pieces_disagree = 5,  /* the check fed in pieces said otherwise */
	no_interrupt = 6,     /* PendSV did not run through the vector table */
	fault = 7             /* a fault, through either table */
};

/* From the linker script: the flash slot, and where the content ends. */
extern const unsigned char image_start[], content_end[], slot_end[];
extern unsigned char bss_start[], bss_end[];
/* The initial stack pointer, declared as what the rest of a vector table
   holds. */
extern void stack_top(void);

#define SCB_ICSR (*(volatile uint32_t *)0xE000ED04u)
#define SCB_VTOR (*(volatile uint32_t *)0xE000ED08u)
#define ICSR_PENDSVSET (1u << 28)

static volatile int interrupt_taken;

/* Semihosting's extended exit: qemu ends with status as its own. */
static void exit_with(uint32_t status)
{
	uint32_t block[2] = {0x20026u /* ADP_Stopped_ApplicationExit */, status};
	register uint32_t op __asm__("r0") = 0x20u; /* SYS_EXIT_EXTENDED */
	register uint32_t *arg __asm__("r1") = block;
	__asm__ volatile("bkpt 0xab" : : "r"(op), "r"(arg) : "memory");
	for (;;)
		;
}

static void on_fault(void)
{
	exit_with(fault);
}

static void on_pendsv(void)
{
	interrupt_taken = 1;
}

/* The whole check over the slot, then the same bytes fed in pieces of 7,
   and the content length that the link gives. */
static uint32_t check_own_image(void)
{
	const size_t slot = (size_t)(slot_end - image_start);
	struct vordalune_info info, streamed;
	struct vordalune_stream s;
	enum vordalune_verdict v = vordalune_check(image_start, slot, &info);
	size_t at;
	vordalune_stream_init(&s);
	for (at = 0; at < slot; at += 7)
		vordalune_stream_feed(&s, image_start + at, slot - at < 7 ? slot - at : 7);
	if (vordalune_stream_finish(&s, &streamed) != v)
		return pieces_disagree;
	if (v == VORDALUNE_PREPARED &&
	    info.length != vordalune_prepared_length((uint32_t)(content_end - image_start)))
		return prepared_twice;
	return (uint32_t)v;
}

void reset(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[48])(void) = {
	stack_top, reset, on_fault, on_fault, on_fault, on_fault, on_fault,
	[14] = on_pendsv,
};

#ifdef FIRMWARE_RELOCATED
/* The boot table at 0: what the core reads before reset runs, no more. */
__attribute__((section(".boot_vectors"), used)) static void (*const boot_vectors[4])(void) = {
	stack_top, reset, on_fault, on_fault,
};
#endif

void reset(void)
{
	unsigned char *p;
	for (p = bss_start; p < bss_end; p++)
		*p = 0;
	SCB_VTOR = (uint32_t)vectors;
	SCB_ICSR = ICSR_PENDSVSET;
	__asm__ volatile("dsb\n\tisb" : : : "memory");
	if (!interrupt_taken)
		exit_with(no_interrupt);
	exit_with(check_own_image());
}
