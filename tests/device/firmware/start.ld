/* RISC-V: the few instructions that the core starts with at the image's
   start, the header after them. */
INCLUDE memory.ld
SECTIONS
{
  .start : { KEEP(*(.start)) } > FLASH
  INCLUDE vordalune_image.ld
  INCLUDE rest.ld
}
