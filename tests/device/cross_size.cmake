# cmake -DSOURCE=<device/vordalune_image.c> -DWORK=<folder> -P cross_size.cmake
#
# Builds the device library as firmware would (-Os -ffreestanding, the
# project's warnings as errors), in both CRC builds:
# - for Cortex-M0+, Cortex-M4, Cortex-M33 and RISC-V rv32imac, printing the
#   code and table sizes of the whole check and of the streamed one, each
#   linked alone, so that only what it reaches is counted. The table-free
#   check must stay within the budget below on Cortex-M0+, what the
#   smallest boot code can spare;
# - for MSP430 and AVR by clang, where int and size_t are 16 bits wide;
# and compiles VORDALUNE_HEADER(0x0102, 0x0304) for a big-endian core, whose
# section must hold the bytes little-endian. A missing toolchain skips its
# part, saying so, unless PREP_DB_BIN_REQUIRE_TOOLCHAINS=1.
set(budget 384)
set(warnings -std=c99 -Wall -Wextra -Wpedantic -Wconversion -Werror)
set(require "$ENV{PREP_DB_BIN_REQUIRE_TOOLCHAINS}")
file(MAKE_DIRECTORY ${WORK})
set(skipped)

# Finds the programs named into the variables named; false, the part noted
# as skipped, where one is missing.
function(find_tools part package)
  set(found TRUE PARENT_SCOPE)
  foreach(tool ${ARGN})
    find_program(${tool}_path ${tool})
    if(NOT ${tool}_path)
      if(require STREQUAL "1")
        message(FATAL_ERROR "no ${tool} for ${part} (Debian: ${package}), and PREP_DB_BIN_REQUIRE_TOOLCHAINS=1")
      endif()
      set(found FALSE PARENT_SCOPE)
      set(skipped "${skipped} ${part} (no ${tool}, Debian: ${package});" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The sizes on one core: compiler command, size program, name.
function(sizes name size)
  set(line "${name}:")
  foreach(build table table_free)
    set(define)
    if(build STREQUAL "table_free")
      set(define -DVORDALUNE_CRC_TABLE_FREE)
    endif()
    string(APPEND line " ${build}:")
    foreach(entry check stream)
      set(roots -Wl,-e,vordalune_check)
      if(entry STREQUAL "stream")
        set(roots -Wl,-e,vordalune_stream_finish -Wl,-u,vordalune_stream_init -Wl,-u,vordalune_stream_feed)
      endif()
      set(elf ${WORK}/${name}.${build}.${entry}.elf)
      execute_process(COMMAND ${ARGN} -Os -ffreestanding ${warnings} -ffunction-sections -fdata-sections
        ${define} -nostdlib -Wl,--gc-sections ${roots} ${SOURCE} -o ${elf}
        RESULT_VARIABLE failed ERROR_VARIABLE errors)
      if(failed)
        message(FATAL_ERROR "${name}, ${build}: the library does not build:\n${errors}")
      endif()
      execute_process(COMMAND ${size} -A ${elf} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
      foreach(section text rodata srodata)
        set(${section} 0)
        if(sections MATCHES "\n\\.${section} +([0-9]+)")
          set(${section} ${CMAKE_MATCH_1})
        endif()
      endforeach()
      math(EXPR rodata "${rodata} + ${srodata}")
      string(APPEND line " ${entry} ${text} bytes of code, ${rodata} of table;")
      if(entry STREQUAL "check" AND name STREQUAL "cortex-m0plus" AND build STREQUAL "table_free"
          AND text GREATER budget)
        message(FATAL_ERROR "the table-free check takes ${text} bytes of code on Cortex-M0+, "
          "more than ${budget}")
      endif()
    endforeach()
  endforeach()
  message("${line}")
endfunction()

find_tools("Cortex-M" gcc-arm-none-eabi arm-none-eabi-gcc arm-none-eabi-size arm-none-eabi-objcopy)
if(found)
  foreach(cpu cortex-m0plus cortex-m4 cortex-m33)
    sizes(${cpu} ${arm-none-eabi-size_path} ${arm-none-eabi-gcc_path} -mcpu=${cpu} -mthumb)
  endforeach()
  # The header's bytes on a big-endian core.
  file(WRITE ${WORK}/header.c "#include \"vordalune_image.h\"\nVORDALUNE_HEADER(0x0102, 0x0304);\n")
  get_filename_component(include ${SOURCE} DIRECTORY)
  execute_process(COMMAND ${arm-none-eabi-gcc_path} -mbig-endian -Os ${warnings} -I${include}
    -c ${WORK}/header.c -o ${WORK}/header.o COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${arm-none-eabi-objcopy_path} -O binary -j .vordalune_header
    ${WORK}/header.o ${WORK}/header.bin COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${WORK}/header.bin bytes HEX)
  if(NOT bytes STREQUAL "0201040300000000")
    message(FATAL_ERROR "VORDALUNE_HEADER(0x0102, 0x0304) on a big-endian core holds ${bytes}, "
      "not 0201040300000000")
  endif()
  message("big-endian Cortex-M: VORDALUNE_HEADER(0x0102, 0x0304) holds ${bytes}")
endif()

find_tools("RISC-V" gcc-riscv64-unknown-elf riscv64-unknown-elf-gcc riscv64-unknown-elf-size)
if(found)
  sizes(rv32imac ${riscv64-unknown-elf-size_path} ${riscv64-unknown-elf-gcc_path} -march=rv32imac -mabi=ilp32)
endif()

# 16 bits: compiled only, with clang's own freestanding headers.
find_tools("MSP430 and AVR" clang clang)
if(found)
  foreach(target "--target=msp430" "--target=avr;-mmcu=atmega328p")
    foreach(define "" -DVORDALUNE_CRC_TABLE_FREE)
      execute_process(COMMAND ${clang_path} ${target} -Os -ffreestanding ${warnings} ${define}
        -c ${SOURCE} -o ${WORK}/16bit.o RESULT_VARIABLE failed ERROR_VARIABLE errors)
      if(failed)
        message(FATAL_ERROR "clang ${target} ${define}: the library does not build:\n${errors}")
      endif()
    endforeach()
  endforeach()
  message("msp430, avr (16-bit int): both CRC builds compile without warnings")
endif()

if(skipped)
  message("skipped:${skipped}")
endif()
