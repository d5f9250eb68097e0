/* A short boot table at the image's start, the header after it, and the
   full vector table past the header, aligned as VTOR needs (to the table's
   size rounded up to a power of two), where reset points VTOR. */
INCLUDE memory.ld
SECTIONS
{
  .boot_vectors : { KEEP(*(.boot_vectors)) } > FLASH
  INCLUDE vordalune_image.ld
  .vectors : ALIGN(512) { KEEP(*(.vectors)) } > FLASH
  INCLUDE rest.ld
}
