# One version, project(VERSION)'s, everywhere it is shown: both programs'
# --version, the manual pages, every package's version and file name, the
# CMake package's version file, the changelog's newest entry, and the
# documentation's package names and release tag.
#
# cmake -DVERSION=<project version> -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree>
#       -DPREP_DB_BIN=<program> -DVERIFY_DB_BIN=<program> -P version_test.cmake

cmake_policy(VERSION 3.25)
set(failures "")
function(expect what got)
  if(NOT got STREQUAL VERSION)
    set(failures "${failures}\n  ${what}: ${got}, not ${VERSION}" PARENT_SCOPE)
  endif()
endfunction()

foreach(program PREP_DB_BIN VERIFY_DB_BIN)
  get_filename_component(name ${${program}} NAME_WE)
  execute_process(COMMAND ${${program}} --version OUTPUT_VARIABLE line
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^${name} " "" version "${line}")
  expect("${name} --version" "${version}")

  # .TH NAME SECTION DATE "prep_db_bin VERSION" ...: the page's source.
  file(STRINGS ${BUILD_DIR}/man/${name}.1 title REGEX "^\\.TH ")
  string(REGEX REPLACE "^\\.TH [^\"]*\"prep_db_bin ([^\"]*)\".*" "\\1" version "${title}")
  expect("the manual page ${name}(1)" "${version}")
endforeach()

include(${BUILD_DIR}/CPackConfig.cmake)
expect("the packages (CPACK_PACKAGE_VERSION)" "${CPACK_PACKAGE_VERSION}")
foreach(generator DEBIAN RPM)
  if(DEFINED CPACK_${generator}_PACKAGE_VERSION)
    expect("CPACK_${generator}_PACKAGE_VERSION" "${CPACK_${generator}_PACKAGE_VERSION}")
  endif()
endforeach()
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${CPACK_PACKAGE_FILE_NAME}")
expect("the archives' name ${CPACK_PACKAGE_FILE_NAME}" "${version}")

set(PACKAGE_FIND_VERSION ${VERSION})
include(${BUILD_DIR}/prep_db_binConfigVersion.cmake)
expect("the CMake package's version file" "${PACKAGE_VERSION}")

include(${SOURCE_DIR}/packaging/changelog.cmake)
read_changelog(${SOURCE_DIR}/packaging/changelog)
expect("the changelog's newest entry" "${changelog_version}")

# Versions as the documentation shows them: package names
# (prep-db-bin-X.Y.Z-Linux.tar.gz, prep-db-bin_X.Y.Z_amd64.deb, ...) and the
# release tag that FetchContent pins (GIT_TAG vX.Y.Z).
set(number "[0-9]+\\.[0-9]+\\.[0-9]+")
file(GLOB documents ${SOURCE_DIR}/README.md ${SOURCE_DIR}/docs/*.md)
foreach(document IN LISTS documents)
  get_filename_component(document_name ${document} NAME)
  file(STRINGS ${document} lines REGEX "(prep-db-bin[-_]|GIT_TAG v)${number}")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "(prep-db-bin[-_]|GIT_TAG v)${number}" mentions "${line}")
    foreach(mention IN LISTS mentions)
      string(REGEX MATCH "${number}$" version "${mention}")
      expect("${document_name}: ${mention}" "${version}")
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Versions that differ from project(VERSION)'s ${VERSION}:${failures}")
endif()
message(STATUS "Version ${VERSION} everywhere")
