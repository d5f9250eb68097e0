# prep_db_bin_add_image(<name> IMAGE <file> MAJOR <n> MINOR <n>
#                       [OUTPUT_DIRECTORY <dir>])
#
# Adds the target <name>, built by default, that prepares a copy of the
# image <file> at version MAJOR.MINOR in <dir> (default: the folder <name> in
# the current binary folder), making <dir>/Vordalune.bin and the versioned
# copy <dir>/Vordalune.0801.0004.<major>.<minor>.bin. Relative paths are
# taken from the current binary folder. The two paths are set in the
# caller's variables <name>_IMAGE and <name>_COPY and in the target's
# properties PREP_DB_BIN_IMAGE and PREP_DB_BIN_COPY.
#
# The image is never changed. A fresh copy of it is prepared by prep_db_bin
# in a staging folder inside <dir>, both files are checked by verify_db_bin,
# and only then are they moved into <dir>, the versioned copy last. So an
# image is never prepared twice, and a failed or interrupted run leaves the
# outputs as they were, older than the image or missing, for the next build
# to make again. A run happens only when the image has changed, or the
# version, which names the copy.
#
# Uses the executables prep_db_bin::prep_db_bin and prep_db_bin::verify_db_bin,
# imported by find_package(prep_db_bin) or built by add_subdirectory.
function(prep_db_bin_add_image name)
  set(caller "prep_db_bin_add_image(${name})")
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IMAGE;MAJOR;MINOR;OUTPUT_DIRECTORY" "")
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

  if(NOT DEFINED arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${name})
  endif()
  cmake_path(ABSOLUTE_PATH arg_IMAGE BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE
    OUTPUT_VARIABLE input)
  cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    NORMALIZE OUTPUT_VARIABLE dir)
  set(copy_name Vordalune.0801.0004.${MAJOR}.${MINOR}.bin)
  set(image ${dir}/Vordalune.bin)
  set(copy ${dir}/${copy_name})
  # Beside the outputs, so that moving them into place is a rename.
  set(stage ${dir}/prep_db_bin.stage)

  # make decides from the first output alone: the copy, moved in last.
  add_custom_command(
    OUTPUT ${copy} ${image}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${input} ${stage}/Vordalune.bin
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
      $<TARGET_FILE:prep_db_bin::prep_db_bin> ${MAJOR} ${MINOR}
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
      $<TARGET_FILE:prep_db_bin::verify_db_bin> Vordalune.bin ${copy_name}
    COMMAND ${CMAKE_COMMAND} -E rename ${stage}/Vordalune.bin ${image}
    COMMAND ${CMAKE_COMMAND} -E rename ${stage}/${copy_name} ${copy}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    DEPENDS ${input}
    COMMENT "Preparing ${input} as ${copy}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${copy} ${image})
  set_target_properties(${name} PROPERTIES PREP_DB_BIN_IMAGE ${image} PREP_DB_BIN_COPY ${copy})
  set(${name}_IMAGE ${image} PARENT_SCOPE)
  set(${name}_COPY ${copy} PARENT_SCOPE)
endfunction()
