# cmake -DDEVICE=<device folder> -DWORK=<folder> -P link_test.cmake
#
# Links a small Cortex-M program through the snippet vordalune_image.ld in
# the layouts that firmware teams write, right and wrong: each wrong one must
# fail with the snippet's message that names its cause, each right one link
# with the header at image offset 388. Skipped, with the reason, without
# arm-none-eabi-gcc (unless PREP_DB_BIN_REQUIRE_TOOLCHAINS=1).
cmake_minimum_required(VERSION 3.25)
find_program(gcc arm-none-eabi-gcc)
find_program(nm arm-none-eabi-nm)
if(NOT gcc OR NOT nm)
  if("$ENV{PREP_DB_BIN_REQUIRE_TOOLCHAINS}" STREQUAL "1")
    message(FATAL_ERROR "no arm-none-eabi-gcc, and PREP_DB_BIN_REQUIRE_TOOLCHAINS=1")
  endif()
  message("skipped: no arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)")
  return()
endif()
file(MAKE_DIRECTORY ${WORK})

# The program: the header (none, or a second one), a vector table of
# VECTORS entries in section VECTOR_SECTION, and RAM_CODE bytes to run from
# RAM.
file(WRITE ${WORK}/program.c [=[
#include "vordalune_image.h"
#ifndef VECTOR_SECTION
#define VECTOR_SECTION ".vectors"
#endif
#ifndef VECTORS
#define VECTORS 16
#endif
#ifndef NO_HEADER
VORDALUNE_HEADER(1, 2);
#endif
#ifdef TWO_HEADERS
__attribute__((section(".vordalune_header"), used)) const unsigned char another[8] = {0};
#endif
extern void stack_top(void);
void reset(void);
void reset(void)
{
	for (;;)
		;
}
__attribute__((section(VECTOR_SECTION), used)) static void (*const vectors[VECTORS])(void) = {stack_top, reset};
#ifdef RAM_CODE
__attribute__((section(".ram_code"), used)) unsigned char ram_code[RAM_CODE] = {1};
#endif
]=])

set(flash "FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 64K")
set(flash_st "FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K")
# A part whose first region holds the vector table and the flash
# configuration field, and whose region called FLASH starts at 0x410.
set(flash_k64 "m_interrupts (rx) : ORIGIN = 0, LENGTH = 0x400
  m_flash_config (rx) : ORIGIN = 0x400, LENGTH = 0x10
  FLASH (rx) : ORIGIN = 0x410, LENGTH = 0xFFBF0")
set(vectors ".vectors : { KEEP(*(.vectors)) } > FLASH")
set(snippet "INCLUDE vordalune_image.ld")
set(text ".text : { *(.text*) *(.rodata*) } > FLASH")
set(ram_code ".ram_code : { *(.ram_code) } > RAM AT > FLASH")
set(nothing_before "nothing lies before the header in region VORDALUNE_IMAGE")
set(past_388 "the sections before the header, run or loaded in region VORDALUNE_IMAGE, reach past image offset 388")
set(missing "the header at image offset 388 is missing or defined more than once")

# name | memory | region aliased | SECTIONS, one output section after each @ |
# a definition | the message, or the header's address
set(cases
  "the vector table, then the header|${flash}|FLASH|${vectors}@${snippet}@${text}||0x184"
  "flash at 0x08000000|${flash_st}|FLASH|${vectors}@${snippet}@${text}||0x8000184"
  "the header first|${flash}|FLASH|${snippet}@${vectors}@${text}||${nothing_before}"
  "the header first, flash at 0x08000000|${flash_st}|FLASH|${snippet}@${vectors}@${text}||${nothing_before}"
  "the vector table in .isr_vector, not named|${flash}|FLASH|${vectors}@${snippet}@${text}|VECTOR_SECTION=\".isr_vector\"|${nothing_before}"
  "a vector table past offset 388|${flash}|FLASH|${vectors}@${snippet}@${text}|VECTORS=100|${past_388}"
  "code run from RAM, loaded before the header|${flash}|FLASH|${vectors}@${ram_code}@${snippet}@${text}|RAM_CODE=64|0x184"
  "code run from RAM, loaded past offset 388|${flash}|FLASH|${vectors}@${ram_code}@${snippet}@${text}|RAM_CODE=400|${past_388}"
  "a region FLASH at 0x410, aliased|${flash_k64}|FLASH|.vectors : { KEEP(*(.vectors)) } > m_interrupts@${snippet}@${text}||${nothing_before}"
  "a region FLASH at 0x410, the first region aliased, a boot table there|${flash_k64}|m_interrupts|.vectors : { KEEP(*(.vectors)) } > m_interrupts@${snippet}@${text}|VECTORS=4|0x184"
  "no header|${flash}|FLASH|${vectors}@${snippet}@${text}|NO_HEADER|${missing}"
  "two headers|${flash}|FLASH|${vectors}@${snippet}@${text}|TWO_HEADERS|${missing}")

set(failures 0)
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 memory)
  list(GET fields 2 region)
  list(GET fields 3 sections)
  list(GET fields 4 defines)
  list(GET fields 5 expected)
  string(REPLACE "@" "\n  " sections "  ${sections}\n")
  math(EXPR n "${n} + 1")
  set(script ${WORK}/case${n}.ld)
  file(WRITE ${script} "MEMORY\n{\n  ${memory}\n  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K\n}\n"
    "REGION_ALIAS(\"VORDALUNE_IMAGE\", ${region});\nENTRY(reset)\n"
    "stack_top = ORIGIN(RAM) + LENGTH(RAM);\nSECTIONS\n{\n${sections}}\n")
  set(flags)
  if(defines)
    list(APPEND flags -D${defines})
  endif()
  set(elf ${WORK}/case${n}.elf)
  file(REMOVE ${elf})
  execute_process(COMMAND ${gcc} -mcpu=cortex-m3 -mthumb -Os -nostdlib -I${DEVICE} -L${DEVICE}
    ${flags} ${WORK}/program.c -T ${script} -o ${elf} RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(expected MATCHES "^0x")
    set(got "${errors}")
    if(NOT failed)
      execute_process(COMMAND ${nm} ${elf} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
      math(EXPR want "${expected}" OUTPUT_FORMAT HEXADECIMAL)
      string(REGEX MATCH "([0-9a-f]+) R vordalune_header" found "${symbols}")
      math(EXPR got "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
    endif()
    if(failed OR NOT got STREQUAL want)
      message("${name}: should link with the header at ${expected}, got: ${got}")
      math(EXPR failures "${failures} + 1")
    else()
      message("${name}: links, the header at ${expected}")
    endif()
  elseif(NOT failed OR NOT errors MATCHES "vordalune_image.ld: ${expected}")
    message("${name}: should fail with \"${expected}\", got: ${errors}")
    math(EXPR failures "${failures} + 1")
  else()
    message("${name}: refused: ${expected}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} of the link cases went otherwise")
endif()
