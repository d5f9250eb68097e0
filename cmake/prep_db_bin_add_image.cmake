# prep_db_bin_add_image(<name> ELF <target> [IMAGE <file>] MAJOR <n> MINOR <n>
#                       [OUTPUT_DIRECTORY <dir>] [SYNC] [FLASH_ADDRESS <address>])
# prep_db_bin_add_image(<name> IMAGE <file> MAJOR <n> MINOR <n>
#                       [OUTPUT_DIRECTORY <dir>] [SYNC] [FLASH_ADDRESS <address>])
#
# Adds the target <name>, built by default, that prepares a copy of the
# image <file> at version MAJOR.MINOR in <dir>, making <dir>/Vordalune.bin
# and the versioned copy <dir>/Vordalune.0801.0004.<major>.<minor>.bin.
# With ELF, <file> is the raw image that the toolchain's objcopy
# (CMAKE_OBJCOPY -O binary) writes from the executable <target> each time
# it is linked, by default <name>.raw/<target>.bin in the current binary
# folder; without, <file> is written by a target of the project's, which
# <name> must depend on (add_dependencies). <dir> is by default the folder
# <name> in the current binary folder, and <name>/<config> under a
# multi-config generator when <file> differs by configuration (holds a
# generator expression, as the ELF's raw image does). SYNC runs the tool
# with --sync, so that the outputs are on the disk before the build goes
# on, in an order that a power cut cannot break. Relative paths are taken
# from the current binary folder, and a path that starts with a generator
# expression is taken as it is, absolute. The two paths are set in the
# caller's variables <name>_IMAGE and <name>_COPY and in the target's
# properties PREP_DB_BIN_IMAGE and PREP_DB_BIN_COPY.
#
# FLASH_ADDRESS (a number objcopy reads: 0x08000000) adds the copy as a
# debugger or flasher writes it, at that address: an Intel HEX and a
# Motorola S-record file named as the copy with .hex and .srec, made by the
# toolchain's objcopy, in <name>_HEX and <name>_SREC and the properties
# PREP_DB_BIN_HEX and PREP_DB_BIN_SREC. Their start address is the ELF's
# entry, or none (0) without ELF.
#
# The image is never changed; prep_db_bin_run.cmake prepares a fresh copy of
# it and moves the outputs into place last, so that a failed run leaves them
# as they were. A run happens only when the image has changed, the version,
# which names the copy, or the flash address.
#
# Uses the executables prep_db_bin::prep_db_bin and prep_db_bin::verify_db_bin,
# imported by find_package(prep_db_bin) or built by add_subdirectory.
function(prep_db_bin_add_image name)
  set(caller "prep_db_bin_add_image(${name})")
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYNC" "ELF;IMAGE;MAJOR;MINOR;OUTPUT_DIRECTORY;FLASH_ADDRESS"
    "")
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${caller}: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED arg_ELF AND NOT DEFINED arg_IMAGE)
    message(FATAL_ERROR "${caller}: ELF or IMAGE is missing")
  endif()
  foreach(field MAJOR MINOR)
    # MAJOR ${PROJECT_VERSION_MAJOR} of a project() without VERSION is the
    # keyword alone, or with "" (list(FIND), as IN_LIST needs a policy that
    # a caller's cmake_minimum_required may not set).
    list(FIND ARGN ${field} given)
    if(NOT given EQUAL -1 AND "${arg_${field}}" STREQUAL "")
      message(FATAL_ERROR "${caller}: ${field} is empty (a variable without a value, such as "
        "PROJECT_VERSION_${field} of a project() without VERSION)")
    endif()
    if(NOT DEFINED arg_${field})
      message(FATAL_ERROR "${caller}: ${field} is missing")
    endif()
    if(NOT arg_${field} MATCHES "^[0-9]+$" OR arg_${field} GREATER 65535)
      message(FATAL_ERROR
        "${caller}: ${field} must be a decimal number from 0 to 65535, not \"${arg_${field}}\"")
    endif()
    # Without leading zeros, as the tool writes it in the copy's name.
    math(EXPR ${field} "${arg_${field}}")
  endforeach()
  if(DEFINED arg_ELF)
    prep_db_bin_raw_image(${caller} ${name} ${arg_ELF} "${arg_IMAGE}" arg_IMAGE)
  endif()
  foreach(program prep_db_bin verify_db_bin)
    if(NOT TARGET prep_db_bin::${program})
      message(FATAL_ERROR "${caller}: there is no target prep_db_bin::${program} here: "
        "call find_package(prep_db_bin) or add_subdirectory() with prep_db_bin first")
    endif()
  endforeach()

  prep_db_bin_absolute("${arg_IMAGE}" input)
  prep_db_bin_output_directory(${name} "${arg_IMAGE}" "${arg_OUTPUT_DIRECTORY}" dir)
  prep_db_bin_check_calls(${caller} ${input} ${dir})

  set(image ${dir}/Vordalune.bin)
  set(copy_stem Vordalune.0801.0004.${MAJOR}.${MINOR})
  set(copy ${dir}/${copy_stem}.bin)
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
  # The HEX and S-record files, named as the copy, and the ELF whose entry
  # is their start address.
  set(hex "")
  set(srec "")
  set(elf "")
  set(outputs ${copy})
  set(output_names ${copy_stem}.bin)
  if(DEFINED arg_FLASH_ADDRESS)
    prep_db_bin_check_flash_address(${caller} "${arg_FLASH_ADDRESS}")
    set(hex ${dir}/${copy_stem}.hex)
    set(srec ${dir}/${copy_stem}.srec)
    if(DEFINED arg_ELF)
      set(elf $<TARGET_FILE:${arg_ELF}>)
    endif()
    set(outputs "${copy}, ${hex} and ${srec}")
    set(output_names "${copy_stem}.bin, .hex and .srec")
  endif()
  # What the outputs are made with beyond the image and the version, in a
  # file that changes only when they do; runs compare the outputs with it.
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.prep_db_bin.settings)
  file(CONFIGURE OUTPUT ${settings} CONTENT "FLASH_ADDRESS ${arg_FLASH_ADDRESS}\n")
  prep_db_bin_comment("Preparing ${input} as ${outputs}" "Preparing the image of ${name} as ${output_names}"
    comment)
  # make decides from the first output alone: the copy, moved in last.
  add_custom_command(
    OUTPUT ${copy} ${image} ${hex} ${srec}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DIMAGE=${image} -DCOPY=${copy}
      -DSTAGE=${dir}/${stage_name} -DMAJOR=${MAJOR} -DMINOR=${MINOR} -DSYNC=${sync}
      -DPREP_DB_BIN=$<TARGET_FILE:prep_db_bin::prep_db_bin>
      -DVERIFY_DB_BIN=$<TARGET_FILE:prep_db_bin::verify_db_bin>
      -DFLASH_ADDRESS=${arg_FLASH_ADDRESS} -DOBJCOPY=${CMAKE_OBJCOPY} -DELF=${elf}
      -DSETTINGS=${settings} -DLOCK=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.prep_db_bin.lock
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/prep_db_bin_run.cmake
    DEPENDS ${input} ${settings} ${tool_build}
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${copy} ${image} ${hex} ${srec})
  set_target_properties(${name} PROPERTIES PREP_DB_BIN_IMAGE ${image} PREP_DB_BIN_COPY ${copy}
    PREP_DB_BIN_INPUT ${input} PREP_DB_BIN_OUTPUT_DIRECTORY ${dir})
  set_property(GLOBAL APPEND PROPERTY PREP_DB_BIN_CALLS ${name})
  set(${name}_IMAGE ${image} PARENT_SCOPE)
  set(${name}_COPY ${copy} PARENT_SCOPE)
  set_target_properties(${name} PROPERTIES PREP_DB_BIN_HEX "${hex}" PREP_DB_BIN_SREC "${srec}")
  set(${name}_HEX "${hex}" PARENT_SCOPE)
  set(${name}_SREC "${srec}" PARENT_SCOPE)
endfunction()

# Checks the FLASH_ADDRESS <address> of a call.
function(prep_db_bin_check_flash_address caller address)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "${caller}: FLASH_ADDRESS needs the toolchain's objcopy, and CMAKE_OBJCOPY is not set")
  endif()
  if(NOT address MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
    message(FATAL_ERROR "${caller}: FLASH_ADDRESS must be a number, decimal or 0x..., not \"${address}\"")
  endif()
endfunction()

# Checks the ELF <target> of prep_db_bin_add_image(<name>), and adds the rule
# that writes its raw image to <image>, by default <name>.raw/<target>.bin
# (<name>.raw/<config>/<target>.bin under a multi-config generator), and sets
# <out> to that path. A rule of its own, whose output every generator knows;
# depending on the executable, it writes the raw image again each time the
# executable is linked.
function(prep_db_bin_raw_image caller name target image out)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${caller}: ELF ${target} is not a target")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "${caller}: ELF ${target} is not an executable target")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "${caller}: ELF needs the toolchain's objcopy, and CMAKE_OBJCOPY is not set")
  endif()
  if(image STREQUAL "")
    set(image ${name}.raw/${target}.bin)
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi_config)
      set(image ${name}.raw/$<CONFIG>/${target}.bin)
    endif()
  endif()
  prep_db_bin_absolute("${image}" image)
  cmake_path(GET image PARENT_PATH folder)
  prep_db_bin_comment("Writing ${image} from ${target}" "Writing the raw image of ${target}" comment)
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${image}
    # The executable of the image's configuration, also where Ninja
    # Multi-Config builds every configuration at once (the target alone would
    # name that of the command's).
    DEPENDS ${target} $<OUTPUT_CONFIG:$<TARGET_FILE:${target}>>
    COMMENT "${comment}"
    VERBATIM)
  set(${out} ${image} PARENT_SCOPE)
endfunction()

# Sets <out> to <path> made absolute from the current binary folder, or as
# it is if it starts with a generator expression.
function(prep_db_bin_absolute path out)
  if(NOT path MATCHES "^\\$<")
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
  endif()
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# Sets <out> to the step's comment <text>, or to <plain> where CMake would
# show a generator expression in <text> as it is written (before 3.26).
function(prep_db_bin_comment text plain out)
  string(GENEX_STRIP "${text}" stripped)
  if(CMAKE_VERSION VERSION_LESS 3.26 AND NOT stripped STREQUAL text)
    set(text ${plain})
  endif()
  set(${out} ${text} PARENT_SCOPE)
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
  prep_db_bin_absolute("${dir}" dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# Refuses a call that would prepare an image twice or write over another's
# files, by two rules: each call has an OUTPUT_DIRECTORY of its own, since
# a run removes the copies of other versions there; and no IMAGE is among the
# outputs of a call, its own or another's. Other folders may hold each
# other, and an image may lie anywhere else.
function(prep_db_bin_check_calls caller input dir)
  set(rule "no IMAGE is among the outputs of a call, its own or another's")
  get_property(calls GLOBAL PROPERTY PREP_DB_BIN_CALLS)
  foreach(other IN LISTS calls)
    get_target_property(other_input ${other} PREP_DB_BIN_INPUT)
    get_target_property(other_dir ${other} PREP_DB_BIN_OUTPUT_DIRECTORY)
    set(other "prep_db_bin_add_image(${other})")
    prep_db_bin_is_output(${other_dir} ${input} in_other)
    prep_db_bin_is_output(${dir} ${other_input} other_in_dir)
    if(dir STREQUAL other_dir)
      message(FATAL_ERROR "${caller}: OUTPUT_DIRECTORY ${dir} is already that of ${other}, "
        "and each call has a folder of its own")
    elseif(in_other)
      message(FATAL_ERROR "${caller}: IMAGE ${input} is among the outputs of ${other} in its "
        "OUTPUT_DIRECTORY ${other_dir}, and ${rule}")
    elseif(other_in_dir)
      message(FATAL_ERROR "${caller}: IMAGE ${other_input} of ${other} is among the outputs of "
        "this call in its OUTPUT_DIRECTORY ${dir}, and ${rule}")
    endif()
  endforeach()
  prep_db_bin_is_output(${dir} ${input} in_own)
  if(in_own)
    message(FATAL_ERROR "${caller}: IMAGE ${input} is among its own outputs in its "
      "OUTPUT_DIRECTORY ${dir}, and ${rule}")
  endif()
endfunction()

# Sets <out> to whether <path> is one of the files that a run with the
# output folder <dir> writes or removes: Vordalune.bin, a copy of any
# version or its HEX or S-record file, or anything in the staging folder.
function(prep_db_bin_is_output dir path out)
  cmake_path(GET path PARENT_PATH parent)
  cmake_path(GET path FILENAME file)
  set(stage ${dir}/prep_db_bin.stage)
  cmake_path(IS_PREFIX stage ${path} in_stage)
  set(${out} FALSE PARENT_SCOPE)
  if(in_stage OR (parent STREQUAL dir
      AND file MATCHES "^Vordalune(\\.bin|\\.0801\\.0004\\.[0-9]+\\.[0-9]+\\.(bin|hex|srec))$"))
    set(${out} TRUE PARENT_SCOPE)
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
