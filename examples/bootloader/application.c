/* The application: its vector table at the start of the slot, its version
 * in the header after it. On the emulated board it shows that it started
 * as from reset: an interrupt taken through its own vector table (VTOR),
 * and no SysTick left running by the bootloader; then it ends the run with
 * status 0, through semihosting.
 */
#include <stdint.h>

#include "vordalune_image.h"

VORDALUNE_HEADER(APP_MAJOR, APP_MINOR);

extern unsigned char bss_start[], bss_end[];
extern void stack_top(void);

/* Exit statuses apart from the bootloader's. */
enum { ran = 0, no_interrupt = 30, systick_running = 31, fault = 32 };

#define SCB_ICSR       (*(volatile uint32_t *)0xE000ED04u)
#define ICSR_PENDSVSET (1u << 28)

static volatile int interrupt_taken;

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

static void on_systick(void)
{
	exit_with(systick_running);
}

void reset(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
	stack_top, reset,    on_fault,         on_fault,          on_fault,
	on_fault,  on_fault, [14] = on_pendsv, [15] = on_systick,
};

void reset(void)
{
	volatile uint32_t wait;
	unsigned char *p;
	for (p = bss_start; p < bss_end; p++)
		*p = 0;
	SCB_ICSR = ICSR_PENDSVSET;
	__asm__ volatile("dsb\n\tisb" : : : "memory");
	if (!interrupt_taken)
		exit_with(no_interrupt);
	/* Long enough for many of the bootloader's ticks, had it left them. */
	for (wait = 0; wait < 200000u; wait++)
		;
	exit_with(ran);
}
