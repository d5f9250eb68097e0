/* The bootloader: its vector table at the start of flash, its code after
   it, all within BOOT. */
INCLUDE memory.ld
ENTRY(reset)
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > BOOT
  .text : { *(.text*) *(.rodata*) } > BOOT
  .data : { *(.data*) } > RAM AT > BOOT
  .bss (NOLOAD) : { bss_start = .; *(.bss*) *(COMMON) bss_end = .; } > RAM
  ASSERT(SIZEOF(.data) == 0, "the bootloader has no initialised data")
}
