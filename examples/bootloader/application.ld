/* The application: its vector table at the start of the slot, the version
   header at slot offset 388 after it, its code after that. */
INCLUDE memory.ld
REGION_ALIAS("VORDALUNE_IMAGE", SLOT);
ENTRY(reset)
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > SLOT
  INCLUDE vordalune_image.ld
  .text : { *(.text*) *(.rodata*) } > SLOT
  .data : { *(.data*) } > RAM AT > SLOT
  .bss (NOLOAD) : { bss_start = .; *(.bss*) *(COMMON) bss_end = .; } > RAM
  ASSERT(SIZEOF(.data) == 0, "the application has no initialised data")
}
