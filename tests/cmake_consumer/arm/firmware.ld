/* Linked where the image is flashed: the header first, at the image's
   first byte, then the code. */
ENTRY(reset)
SECTIONS
{
	.header 0x08000000 : { KEEP(*(.header)) }
	.text : { *(.text*) *(.rodata*) }
}
