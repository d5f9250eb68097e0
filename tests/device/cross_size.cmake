# cmake -DSOURCE=<device/vordalune_image.c> -DWORK=<folder> -P cross_size.cmake
#
# Builds the device library for Cortex-M0+ and Cortex-M4, in both CRC builds,
# as firmware would (-Os -ffreestanding, warnings as errors), and prints the
# code and table sizes of the whole check and of the streamed one: each
# linked alone, so that only what it reaches is counted. The table-free
# check must stay within 256 bytes of code on Cortex-M0+, what the smallest
# boot code can spare. Skipped, with the reason, without arm-none-eabi-gcc.
find_program(gcc arm-none-eabi-gcc)
find_program(size arm-none-eabi-size)
if(NOT gcc OR NOT size)
  if("$ENV{PREP_DB_BIN_REQUIRE_TOOLCHAINS}" STREQUAL "1")
    message(FATAL_ERROR "no arm-none-eabi-gcc, and PREP_DB_BIN_REQUIRE_TOOLCHAINS=1")
  endif()
  message("skipped: no arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)")
  return()
endif()
set(budget 256)
file(MAKE_DIRECTORY ${WORK})
foreach(cpu cortex-m0plus cortex-m4)
  foreach(build table table_free)
    set(define)
    if(build STREQUAL "table_free")
      set(define -DVORDALUNE_CRC_TABLE_FREE)
    endif()
    set(flags -mcpu=${cpu} -mthumb -Os -ffreestanding -std=c99 -Wall -Wextra -Wpedantic
      -Wconversion -Werror -ffunction-sections -fdata-sections ${define})
    set(line "${cpu}, ${build}:")
    foreach(entry check stream)
      set(roots -Wl,-e,vordalune_check)
      if(entry STREQUAL "stream")
        set(roots -Wl,-e,vordalune_stream_finish -Wl,-u,vordalune_stream_init -Wl,-u,vordalune_stream_feed)
      endif()
      set(elf ${WORK}/${cpu}.${build}.${entry}.elf)
      execute_process(COMMAND ${gcc} ${flags} -nostdlib -Wl,--gc-sections ${roots} ${SOURCE} -o ${elf}
        RESULT_VARIABLE failed ERROR_VARIABLE errors)
      if(failed)
        message(FATAL_ERROR "${cpu}, ${build}: the library does not build:\n${errors}")
      endif()
      execute_process(COMMAND ${size} -A ${elf} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
      foreach(section text rodata)
        set(${section} 0)
        if(sections MATCHES "\n\\.${section} +([0-9]+)")
          set(${section} ${CMAKE_MATCH_1})
        endif()
      endforeach()
      string(APPEND line " ${entry} ${text} bytes of code, ${rodata} of table;")
      if(entry STREQUAL "check" AND cpu STREQUAL "cortex-m0plus" AND build STREQUAL "table_free"
          AND text GREATER budget)
        message(FATAL_ERROR "the table-free check takes ${text} bytes of code on Cortex-M0+, "
          "more than ${budget}")
      endif()
    endforeach()
    message("${line}")
  endforeach()
endforeach()
