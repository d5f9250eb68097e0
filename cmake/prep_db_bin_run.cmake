# One run of an image's custom command from prep_db_bin_add_image():
#
#   cmake -DINPUT=<image> -DIMAGE=<output> -DCOPY=<output> -DSTAGE=<folder>
#         -DMAJOR=<n> -DMINOR=<n> [-DSYNC=--sync] -DPREP_DB_BIN=<program>
#         -DVERIFY_DB_BIN=<program> -DLOCK=<file> -P prep_db_bin_run.cmake
#
# Prepares a fresh copy of INPUT in STAGE, checks both files, and moves them
# to IMAGE and COPY, COPY last; then removes the copies of other versions
# beside them. A generator may give every target that uses the outputs its
# own copy of the command (Unix Makefiles does), and run them at once: the
# runs take turns under LOCK, and a run that finds the outputs up to date,
# made by the one before it, has nothing to do.
cmake_minimum_required(VERSION 3.25)

file(LOCK ${LOCK} GUARD PROCESS)
# Up to date as make and Ninja see it: no older than INPUT (IS_NEWER_THAN
# holds for equal times too).
if(EXISTS ${INPUT} AND EXISTS ${IMAGE} AND EXISTS ${COPY}
    AND "${IMAGE}" IS_NEWER_THAN "${INPUT}" AND "${COPY}" IS_NEWER_THAN "${INPUT}")
  return()
endif()

cmake_path(GET COPY FILENAME copy_name)
cmake_path(GET IMAGE FILENAME image_name)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY_FILE ${INPUT} ${STAGE}/${image_name})
# An empty SYNC is no argument at all.
foreach(step "${PREP_DB_BIN};${SYNC};${MAJOR};${MINOR}" "${VERIFY_DB_BIN};${image_name};${copy_name}")
  execute_process(COMMAND ${step} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN step " " step)
    message(FATAL_ERROR "${INPUT} is not prepared: ${step}: exit status ${status}; "
      "the files it left are in ${STAGE}")
  endif()
endforeach()
file(RENAME ${STAGE}/${image_name} ${IMAGE})
file(RENAME ${STAGE}/${copy_name} ${COPY})

# The copies of other versions: named as the copy is, but for the version.
cmake_path(GET COPY PARENT_PATH dir)
string(REGEX REPLACE "[0-9]+\\.[0-9]+\\.bin$" "" copy_start ${copy_name})
string(LENGTH ${copy_start} start_length)
file(GLOB copies LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/${copy_start}*.bin)
foreach(old IN LISTS copies)
  string(SUBSTRING ${old} ${start_length} -1 version)
  if(version MATCHES "^[0-9]+\\.[0-9]+\\.bin$" AND NOT old STREQUAL copy_name)
    file(REMOVE ${dir}/${old})
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
