/* The header first, at the image's first byte, then the code. */
ENTRY(reset)
SECTIONS
{
	.header 0 : { KEEP(*(.header)) }
	.text : { *(.text*) *(.rodata*) }
}
