# prep_db_bin_add_image(<name> IMAGE <file> MAJOR <n> MINOR <n>
#                       [OUTPUT_DIRECTORY <dir>] [SYNC])
#
# Adds the target <name>, built by default, that prepares a copy of the
# image <file> at version MAJOR.MINOR in <dir>, making <dir>/Vordalune.bin
# and the versioned copy <dir>/Vordalune.0801.0004.<major>.<minor>.bin.
# <dir> is by default the folder <name> in the current binary folder, and
# <name>/<config> under a multi-config generator when <file> differs by
# configuration (holds a generator expression). SYNC runs the tool with
# --sync, so that the outputs are on the disk before the build goes on,
# in an order that a power cut cannot break. Relative paths are taken
# from the current binary folder. The two paths are set in the caller's
# variables <name>_IMAGE and <name>_COPY and in the target's properties
# PREP_DB_BIN_IMAGE and PREP_DB_BIN_COPY.
#
# The image is never changed; prep_db_bin_run.cmake prepares a fresh copy of
# it and moves the outputs into place last, so that a failed run leaves them
# as they were. A run happens only when the image has changed, or the
# version, which names the copy.
#
# Uses the executables prep_db_bin::prep_db_bin and prep_db_bin::verify_db_bin,
# imported by find_package(prep_db_bin) or built by add_subdirectory.
function(prep_db_bin_add_image name)
  set(caller "prep_db_bin_add_image(${name})")
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYNC" "IMAGE;MAJOR;MINOR;OUTPUT_DIRECTORY" "")
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${caller}: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(field IMAGE MAJOR MINOR)
    if(NOT DEFINED arg_${field})
      message(FATAL_ERROR "${caller}: ${field} is missing")
    endif()
  endforeach()
  foreach(field MAJOR MINOR)
    if(NOT arg_${field} MATCHES "^[0-9]+$" OR arg_${field} GREATER 65535)
      message(FATAL_ERROR
        "${caller}: ${field} must be a decimal number from 0 to 65535, not \"${arg_${field}}\"")
    endif()
    # Without leading zeros, as the tool writes it in the copy's name.
    math(EXPR ${field} "${arg_${field}}")
  endforeach()
  foreach(program prep_db_bin verify_db_bin)
    if(NOT TARGET prep_db_bin::${program})
      message(FATAL_ERROR "${caller}: there is no target prep_db_bin::${program} here: "
        "call find_package(prep_db_bin) or add_subdirectory() with prep_db_bin first")
    endif()
  endforeach()

  cmake_path(ABSOLUTE_PATH arg_IMAGE BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE
    OUTPUT_VARIABLE input)
  prep_db_bin_output_directory(${name} "${arg_IMAGE}" "${arg_OUTPUT_DIRECTORY}" dir)
  prep_db_bin_check_calls(${caller} ${input} ${dir})

  set(image ${dir}/Vordalune.bin)
  set(copy ${dir}/Vordalune.0801.0004.${MAJOR}.${MINOR}.bin)
  # Beside the outputs, so that moving them into place is a rename. What a
  # failed run staged there goes with the next run or, as here, the next
  # configuration.
  set(stage_name prep_db_bin.stage)
  prep_db_bin_remove_stage(${dir}/${stage_name})
  set(sync)
  if(arg_SYNC)
    set(sync --sync)
  endif()
  set(tool_build)
  if(TARGET prep_db_bin_host)
    set(tool_build prep_db_bin_host)
  endif()
  # make decides from the first output alone: the copy, moved in last.
  add_custom_command(
    OUTPUT ${copy} ${image}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DIMAGE=${image} -DCOPY=${copy}
      -DSTAGE=${dir}/${stage_name} -DMAJOR=${MAJOR} -DMINOR=${MINOR} -DSYNC=${sync}
      -DPREP_DB_BIN=$<TARGET_FILE:prep_db_bin::prep_db_bin>
      -DVERIFY_DB_BIN=$<TARGET_FILE:prep_db_bin::verify_db_bin>
      -DLOCK=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.prep_db_bin.lock
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/prep_db_bin_run.cmake
    DEPENDS ${input} ${tool_build}
    COMMENT "Preparing ${input} as ${copy}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${copy} ${image})
  set_target_properties(${name} PROPERTIES PREP_DB_BIN_IMAGE ${image} PREP_DB_BIN_COPY ${copy}
    PREP_DB_BIN_INPUT ${input} PREP_DB_BIN_OUTPUT_DIRECTORY ${dir})
  set_property(GLOBAL APPEND PROPERTY PREP_DB_BIN_CALLS ${name})
  set(${name}_IMAGE ${image} PARENT_SCOPE)
  set(${name}_COPY ${copy} PARENT_SCOPE)
endfunction()

# Sets <out> to the output folder, absolute and without a trailing slash:
# <dir>, or by default <name>, or <name>/<config> under a multi-config
# generator if <image> differs by configuration.
function(prep_db_bin_output_directory name image dir out)
  if(dir STREQUAL "")
    set(dir ${name})
    string(GENEX_STRIP "${image}" fixed_image)
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi_config AND NOT fixed_image STREQUAL image)
      set(dir ${name}/$<CONFIG>)
    endif()
  endif()
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# Refuses a call whose outputs another call's would overwrite, or whose
# image is its own output or another's: either would prepare an image twice.
function(prep_db_bin_check_calls caller input dir)
  get_property(calls GLOBAL PROPERTY PREP_DB_BIN_CALLS)
  foreach(other IN LISTS calls)
    get_target_property(other_input ${other} PREP_DB_BIN_INPUT)
    get_target_property(other_dir ${other} PREP_DB_BIN_OUTPUT_DIRECTORY)
    set(other "prep_db_bin_add_image(${other})")
    cmake_path(IS_PREFIX other_dir ${input} in_other)
    cmake_path(IS_PREFIX dir ${other_input} other_in_dir)
    if(dir STREQUAL other_dir)
      message(FATAL_ERROR "${caller}: OUTPUT_DIRECTORY ${dir} is already that of ${other}")
    elseif(in_other)
      message(FATAL_ERROR "${caller}: IMAGE ${input} lies in ${other_dir}, the OUTPUT_DIRECTORY of ${other}")
    elseif(other_in_dir)
      message(FATAL_ERROR "${caller}: OUTPUT_DIRECTORY ${dir} holds ${other_input}, the IMAGE of ${other}")
    endif()
  endforeach()
  cmake_path(IS_PREFIX dir ${input} in_own)
  if(in_own)
    message(FATAL_ERROR "${caller}: IMAGE ${input} lies in ${dir}, its own OUTPUT_DIRECTORY")
  endif()
endfunction()

# Removes the staging folder <stage>, of each configuration if its path
# names the configuration.
function(prep_db_bin_remove_stage stage)
  set(stages ${stage})
  if(stage MATCHES [[\$<CONFIG>]])
    set(stages)
    foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
      string(REPLACE "$<CONFIG>" ${config} config_stage ${stage})
      list(APPEND stages ${config_stage})
    endforeach()
  endif()
  file(REMOVE_RECURSE ${stages})
endfunction()
