/* The board's memory as the test firmware uses it: a 64 KiB flash slot at 0,
   which holds the image, and RAM. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 64K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
REGION_ALIAS("VORDALUNE_IMAGE", FLASH);
ENTRY(reset)
image_start = ORIGIN(FLASH);
slot_end = ORIGIN(FLASH) + LENGTH(FLASH);
stack_top = ORIGIN(RAM) + LENGTH(RAM);
