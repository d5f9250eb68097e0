/* A test firmware for emulated Cortex-M boards (qemu's mps2-an385, a
 * Cortex-M3, and mps2-an505, a Cortex-M33): it carries its version in the
 * header that the device library defines, checks its own image as flashed
 * and a copy of it at an odd address with unaligned loads trapping, and
 * ends with the verdict as its exit status, through semihosting. Before
 * that it takes an interrupt through its full vector table, which the
 * relocated layout (FIRMWARE_RELOCATED) reaches only through VTOR: a boot
 * that did not would fault.
 */
#include <stdint.h>

#include "firmware.h"
#include "vordalune_image.h"

VORDALUNE_HEADER(FIRMWARE_MAJOR, FIRMWARE_MINOR);

/* The initial stack pointer, declared as what the rest of a vector table
   holds. */
extern void stack_top(void);

#define SCB_ICSR        (*(volatile uint32_t *)0xE000ED04u)
#define SCB_VTOR        (*(volatile uint32_t *)0xE000ED08u)
#define SCB_CCR         (*(volatile uint32_t *)0xE000ED14u)
#define ICSR_PENDSVSET  (1u << 28)
#define CCR_UNALIGN_TRP (1u << 3)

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

void reset(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[48])(void) = {
	stack_top, reset, on_fault, on_fault, on_fault, on_fault, on_fault, [14] = on_pendsv,
};

#ifdef FIRMWARE_RELOCATED
/* The boot table at 0: what the core reads before reset runs, no more. */
__attribute__((section(".boot_vectors"), used)) static void (*const boot_vectors[4])(void) = {
	stack_top,
	reset,
	on_fault,
	on_fault,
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
	SCB_CCR |= CCR_UNALIGN_TRP;
	__asm__ volatile("dsb\n\tisb" : : : "memory");
	exit_with(check_own_image());
}
