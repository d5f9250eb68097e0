/* The bootloader: at reset, checks the application slot and starts the
 * application only if the slot holds a prepared image, prepared once, of a
 * version no older than the floor, whose vector table points into the
 * image and into RAM. Otherwise it stays: refuse() is where a real one
 * waits for an update; on the emulated board it ends the run with the
 * reason as the exit status, through semihosting.
 */
#include <stdint.h>

#include "vordalune_image.h"

/* From memory.ld. */
extern const unsigned char slot_start[], slot_end[], ram_start[], ram_end[];
extern unsigned char bss_start[], bss_end[];
extern void stack_top(void);

/* Why the bootloader stays. The check's own verdicts come first, as they
   are (1 to 4), then its own reasons. */
enum reason {
	below_floor = 20, /* an older version than VERSION_FLOOR */
	bad_vectors = 21, /* the stack pointer or reset vector points elsewhere */
	fault = 22        /* the bootloader faulted */
};

#define SYST_CSR       (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR       (*(volatile uint32_t *)0xE000E014u)
#define SCB_ICSR       (*(volatile uint32_t *)0xE000ED04u)
#define SCB_VTOR       (*(volatile uint32_t *)0xE000ED08u)
#define NVIC_ICER      ((volatile uint32_t *)0xE000E180u)
#define NVIC_ICPR      ((volatile uint32_t *)0xE000E280u)
#define NVIC_WORDS     8u /* 256 interrupts */
#define ICSR_PENDSTCLR (1u << 25)
#define SYST_ENABLE    7u /* counter, interrupt, processor clock */

static volatile uint32_t ticks;

static void on_systick(void)
{
	ticks++;
}

static void refuse(uint32_t reason)
{
	uint32_t block[2] = {0x20026u /* ADP_Stopped_ApplicationExit */, reason};
	register uint32_t op __asm__("r0") = 0x20u; /* SYS_EXIT_EXTENDED */
	register uint32_t *arg __asm__("r1") = block;
	__asm__ volatile("bkpt 0xab" : : "r"(op), "r"(arg) : "memory");
	for (;;)
		;
}

static void on_fault(void)
{
	refuse(fault);
}

/* Whether the application's stack pointer lies in RAM, word-aligned, and
   its reset vector in the image's code, in Thumb state. */
static int vectors_sane(const uint32_t *vectors, uint32_t length)
{
	const uint32_t sp = vectors[0], pc = vectors[1];
	const uint32_t image = (uint32_t)slot_start;
	return sp > (uint32_t)ram_start && sp <= (uint32_t)ram_end && sp % 4 == 0 && (pc & 1u) &&
	       pc > image + VORDALUNE_HEADER_END && pc < image + length;
}

/* Starts the application as from reset: interrupts off, SysTick stopped
   and its request cleared, every interrupt disabled and cleared, the
   application's vector table in VTOR, its stack pointer in MSP, then its
   reset vector, with interrupts on again as after a reset. */
static void jump(const uint32_t *vectors)
{
	unsigned i;
	__asm__ volatile("cpsid i" : : : "memory");
	SYST_CSR = 0;
	SCB_ICSR = ICSR_PENDSTCLR;
	for (i = 0; i < NVIC_WORDS; i++) {
		NVIC_ICER[i] = 0xFFFFFFFFu;
		NVIC_ICPR[i] = 0xFFFFFFFFu;
	}
	SCB_VTOR = (uint32_t)vectors;
	/* Nothing of this function's stack is used after MSP changes. */
	__asm__ volatile("dsb\n\tisb\n\tmsr msp, %0\n\tcpsie i\n\tbx %1"
			 :
			 : "r"(vectors[0]), "r"(vectors[1])
			 : "memory");
	for (;;)
		;
}

void reset(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
	stack_top, reset, on_fault, on_fault, on_fault, on_fault, on_fault, [15] = on_systick,
};

void reset(void)
{
	struct vordalune_info info;
	enum vordalune_verdict verdict;
	unsigned char *p;
	for (p = bss_start; p < bss_end; p++)
		*p = 0;
	/* A tick, as a bootloader keeps for its timeouts: jump() stops it. */
	SYST_RVR = 1000;
	SYST_CSR = SYST_ENABLE;

	verdict = vordalune_check(slot_start, (size_t)(slot_end - slot_start), &info);
	if (verdict != VORDALUNE_PREPARED)
		refuse(verdict);
	/* The version is trusted only now, after PREPARED. */
	if (((uint32_t)info.major << 16 | info.minor) <
	    ((uint32_t)VERSION_FLOOR_MAJOR << 16 | VERSION_FLOOR_MINOR))
		refuse(below_floor);
	if (!vectors_sane((const uint32_t *)slot_start, info.length))
		refuse(bad_vectors);
	jump((const uint32_t *)slot_start);
}
