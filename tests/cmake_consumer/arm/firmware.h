/* The program's parts, each using the device library: the startup code,
   the CRC's self-test and the rest, which the layout elf builds as an
   object library, a static library and the executable. */
int firmware_main(void);
int firmware_crc_works(void);
void reset(void);
