/* The vector table at the image's start, the header after it. */
INCLUDE memory.ld
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH
  INCLUDE vordalune_image.ld
  INCLUDE rest.ld
}
