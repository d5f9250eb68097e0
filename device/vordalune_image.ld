/* Places the header that VORDALUNE_HEADER(major, minor) defines at image
 * offset 388 (0x184), and checks that nothing else lies there. In the
 * firmware's linker script, name the memory region whose first byte is the
 * image's first byte, and include this file inside SECTIONS after the
 * sections that come before offset 388 (the vector table, or a short boot
 * table), before all others:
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
 * The linker finds the file on its library path (-L), which the CMake
 * target vordalune_image adds. The bytes between the sections before and
 * the header are zero in the raw image (objcopy -O binary).
 */
ASSERT(. <= ORIGIN(VORDALUNE_IMAGE) + 388,
  "vordalune_image.ld: the sections before the header reach past image offset 388 (0x184), where the version lies: move the full vector table elsewhere (VTOR), or give up the vectors there")
.vordalune_header ORIGIN(VORDALUNE_IMAGE) + 388 :
{
  KEEP(*(.vordalune_header))
} > VORDALUNE_IMAGE
ASSERT(SIZEOF(.vordalune_header) == 8,
  "vordalune_image.ld: the header at image offset 388 is missing or defined more than once: define it once, with VORDALUNE_HEADER(major, minor)")
