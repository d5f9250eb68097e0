/* Places the header that VORDALUNE_HEADER(major, minor) defines at image
 * offset 388 (0x184), and checks that the image starts before it and that
 * nothing else lies there. In the firmware's linker script, alias
 * VORDALUNE_IMAGE to the memory region whose first byte is the image's
 * first byte (where the vector table, or a short boot table, lies), and
 * include this file inside SECTIONS after the sections that come before
 * offset 388, before all others:
 *
 *   REGION_ALIAS("VORDALUNE_IMAGE", FLASH);
 *   SECTIONS
 *   {
 *     .vectors : { KEEP(*(.vectors)) } > FLASH
 *     INCLUDE vordalune_image.ld
 *     .text : { *(.text*) *(.rodata*) } > FLASH
 *     ...
 *   }
 *
 * The checks see where the sections before end in that region, whether
 * they run there or are only loaded there (AT> VORDALUNE_IMAGE): the empty
 * section .vordalune_before is placed at the region's next free byte. A
 * section placed below the region's origin, in another region, is not
 * seen: alias the region where the image starts. The linker finds
 * the file on its library path (-L), which the CMake target vordalune_image
 * adds. The bytes between the sections before and the header are zero in
 * the raw image (objcopy -O binary).
 */
.vordalune_before :
{
  vordalune_image_before = ABSOLUTE(.);
} > VORDALUNE_IMAGE
ASSERT(vordalune_image_before > ORIGIN(VORDALUNE_IMAGE),
  "vordalune_image.ld: nothing lies before the header in region VORDALUNE_IMAGE, so the image would start with the header: put the output section of the vector table (its input section .vectors, or .isr_vector as many startup files name it) before INCLUDE vordalune_image.ld, in the region that VORDALUNE_IMAGE aliases, and alias VORDALUNE_IMAGE to the region where the image starts (REGION_ALIAS)")
ASSERT(vordalune_image_before <= ORIGIN(VORDALUNE_IMAGE) + 388,
  "vordalune_image.ld: the sections before the header, run or loaded in region VORDALUNE_IMAGE, reach past image offset 388 (0x184), where the version lies: move the full vector table elsewhere (VTOR), or give up the vectors there")
.vordalune_header ORIGIN(VORDALUNE_IMAGE) + 388 :
{
  KEEP(*(.vordalune_header))
} > VORDALUNE_IMAGE
ASSERT(SIZEOF(.vordalune_header) == 8,
  "vordalune_image.ld: the header at image offset 388 is missing or defined more than once: define it once, with VORDALUNE_HEADER(major, minor)")
