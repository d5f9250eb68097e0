/* The code, then the end of the content, which the firmware compares with
   the prepared length; a whole number of blocks, so that preparation always
   adds fill bytes before the trailer. No initialised data, which would be
   more content. */
.text : { *(.text*) *(.rodata*) *(.srodata*) . = ALIGN(16); } > FLASH
content_end = .;
.bss (NOLOAD) : { bss_start = .; *(.bss*) *(.sbss*) *(COMMON) bss_end = .; } > RAM
.data : { *(.data*) *(.sdata*) } > RAM
ASSERT(SIZEOF(.data) == 0, "the test firmware has no initialised data")
