# One run of an image's custom command from prep_db_bin_add_image():
#
#   cmake -DINPUT=<image> -DIMAGE=<output> -DCOPY=<output> -DSTAGE=<folder>
#         -DMAJOR=<n> -DMINOR=<n> [-DSYNC=--sync] -DPREP_DB_BIN=<program>
#         -DVERIFY_DB_BIN=<program> [-DFLASH_ADDRESS=<address> -DOBJCOPY=<program>
#         [-DELF=<file>]] [-DSETTINGS=<file>] -DLOCK=<file> -P prep_db_bin_run.cmake
#
# Prepares a fresh copy of INPUT in STAGE, checks both files, with a
# FLASH_ADDRESS writes the copy as Intel HEX and S-record files at that
# address (named as COPY, with .hex and .srec; their start address the entry
# of ELF, or none), and moves them all to IMAGE and beside COPY, COPY last;
# then removes the copies of other versions beside them, with their HEX and
# S-record files. A generator may give every target that uses the outputs
# its own copy of the command (Unix Makefiles does), and run them at once:
# the runs take turns under LOCK, and a run that finds the outputs up to
# date, made by the one before it, has nothing to do. SETTINGS is a file
# that changes when the outputs' settings do (FLASH_ADDRESS).
cmake_minimum_required(VERSION 3.25)

# Sets <out> to the entry address of the ELF file <elf>, in hexadecimal.
function(elf_entry elf out)
  file(READ ${elf} header LIMIT 32 HEX)
  string(LENGTH "${header}" length)
  if(length LESS 64 OR NOT header MATCHES "^7f454c46(0[12])(0[12])")
    message(FATAL_ERROR "${INPUT} is not prepared: ${elf} is not an ELF file, whose entry is "
      "the start address of the HEX and S-record files")
  endif()
  # e_entry at offset 24, of 4 bytes in ELFCLASS32 (1) and 8 in ELFCLASS64
  # (2), little-endian in ELFDATA2LSB (1).
  math(EXPR last "48 + 8 * ${CMAKE_MATCH_1} - 2")
  set(order ${CMAKE_MATCH_2})
  set(entry "")
  foreach(at RANGE 48 ${last} 2)
    string(SUBSTRING ${header} ${at} 2 byte)
    if(order EQUAL 1)
      string(PREPEND entry ${byte})
    else()
      string(APPEND entry ${byte})
    endif()
  endforeach()
  set(${out} 0x${entry} PARENT_SCOPE)
endfunction()

# Runs a command in STAGE; a failure stops the run, the outputs as they were.
function(stage_step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " step)
    message(FATAL_ERROR "${INPUT} is not prepared: ${step}: exit status ${status}; "
      "the files it left are in ${STAGE}")
  endif()
endfunction()

cmake_path(GET COPY PARENT_PATH dir)
cmake_path(GET COPY FILENAME copy_name)
cmake_path(GET IMAGE FILENAME image_name)
string(REGEX REPLACE "\\.bin$" "" copy_stem ${copy_name})
set(flashable)
if(NOT "${FLASH_ADDRESS}" STREQUAL "")
  set(flashable ${copy_stem}.hex ${copy_stem}.srec)
endif()

file(LOCK ${LOCK} GUARD PROCESS)
# Up to date as make and Ninja see it: no output older than INPUT or
# SETTINGS (IS_NEWER_THAN holds for equal times too).
set(outputs ${IMAGE} ${COPY})
list(TRANSFORM flashable PREPEND ${dir}/ OUTPUT_VARIABLE flashable_paths)
list(APPEND outputs ${flashable_paths})
set(up_to_date TRUE)
foreach(output IN LISTS outputs)
  foreach(source ${INPUT} ${SETTINGS})
    if(NOT EXISTS ${source} OR NOT EXISTS ${output} OR NOT "${output}" IS_NEWER_THAN "${source}")
      set(up_to_date FALSE)
    endif()
  endforeach()
endforeach()
if(up_to_date)
  return()
endif()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY_FILE ${INPUT} ${STAGE}/${image_name})
# An empty SYNC is no argument at all.
stage_step(${PREP_DB_BIN} ${SYNC} ${MAJOR} ${MINOR})
stage_step(${VERIFY_DB_BIN} ${image_name} ${copy_name})
# Written in STAGE under their own names, which the S-record's header
# holds, so that every build folder gives the same bytes.
if(flashable)
  set(start)
  if(NOT "${ELF}" STREQUAL "")
    elf_entry(${ELF} entry)
    set(start --set-start ${entry})
  endif()
  set(placed -I binary --change-section-address *+${FLASH_ADDRESS} ${start} ${copy_name})
  stage_step(${OBJCOPY} ${placed} -O ihex ${copy_stem}.hex)
  stage_step(${OBJCOPY} ${placed} -O srec ${copy_stem}.srec)
endif()
foreach(name IN LISTS flashable)
  file(RENAME ${STAGE}/${name} ${dir}/${name})
endforeach()
file(RENAME ${STAGE}/${image_name} ${IMAGE})
file(RENAME ${STAGE}/${copy_name} ${COPY})

# The copies of other versions, and HEX and S-record files but this run's:
# named as the copy is, but for the version and the extension.
string(REGEX REPLACE "[0-9]+\\.[0-9]+\\.bin$" "" copy_start ${copy_name})
string(LENGTH ${copy_start} start_length)
file(GLOB copies LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/${copy_start}*)
foreach(old IN LISTS copies)
  string(SUBSTRING ${old} ${start_length} -1 version)
  if(version MATCHES "^[0-9]+\\.[0-9]+\\.(bin|hex|srec)$" AND NOT ${dir}/${old} IN_LIST outputs)
    file(REMOVE ${dir}/${old})
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
