# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
#
# The time stamped on every file in the package is SOURCE_DATE_EPOCH: as the
# user set it, or else the time of the last commit of the source folder,
# whoever owns the checkout, or, where git gives none (outside a git
# checkout), the time of the changelog's newest entry. With that, and the modes fixed (cpack_staged.cmake,
# cpack_packed.cmake), the same commit gives the same bytes whatever the
# folder, the time, the time zone and the umask of the build.
#
# A package whose tools are missing fails here, naming what to install,
# rather than coming out incomplete: without dpkg-shlibdeps, CPack would make
# a .deb whose Depends is silently empty.

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
set(rpm_release ${CPACK_RPM_PACKAGE_RELEASE})
read_changelog(${CPACK_PREP_DB_BIN_SOURCE_DIR}/packaging/changelog)

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  # git refuses a checkout that another user owns (root building a CI
  # container's mounted checkout) unless told that it is safe: it is no
  # less safe than the build, which runs this folder's own CMake code.
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -c safe.directory=* log -1 --format=%ct -- .
      WORKING_DIRECTORY ${CPACK_PREP_DB_BIN_SOURCE_DIR}
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
  endif()
  if(GIT_FOUND AND status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    message(STATUS "Files dated by the last commit: SOURCE_DATE_EPOCH=${commit_time}")
  else()
    set(ENV{SOURCE_DATE_EPOCH} ${changelog_epoch})
    message(STATUS "No commit time from git (not a checkout, or git is missing): files dated "
      "by the changelog's newest entry, SOURCE_DATE_EPOCH=${changelog_epoch}")
  endif()
endif()

# A .zip holds each file's time as the local time of the build's zone (and
# again in UTC): UTC for both.
set(ENV{TZ} UTC0)

function(need program package why)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    message(FATAL_ERROR "${CPACK_GENERATOR} package: ${program} not found, ${why}: install ${package}")
  endif()
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  need(dpkg-shlibdeps dpkg-dev "which names the package's dependencies")
  need(file file "with which CPack finds the programs to look up")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  need(rpmbuild "rpm-build (Debian: rpm)" "which makes the package")
  file(WRITE ${CPACK_PACKAGE_DIRECTORY}/rpm_changelog "${changelog_rpm}")
  set(CPACK_RPM_CHANGELOG_FILE ${CPACK_PACKAGE_DIRECTORY}/rpm_changelog)
endif()
