# The programs for the build machine, in a firmware project's cross build
# that adds this project with add_subdirectory or FetchContent: a build of
# their own with the build machine's compilers, configured once, built
# before the first image (prep_db_bin_add_image() depends on it) and
# optimised. The imported targets prep_db_bin::prep_db_bin and
# prep_db_bin::verify_db_bin name what it makes.
include(ExternalProject)
set(PREP_DB_BIN_HOST_CXX_COMPILER "" CACHE FILEPATH
  "The build machine's C++ compiler for prep_db_bin (empty: the one CMake finds)")
set(prep_db_bin_host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
# One folder under every generator, multi-config ones included.
set(prep_db_bin_host_bin ${prep_db_bin_host_dir}/bin)
set(prep_db_bin_host_args -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPREP_DB_BIN_INSTALL=OFF
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${prep_db_bin_host_bin})
if(PREP_DB_BIN_HOST_CXX_COMPILER)
  list(APPEND prep_db_bin_host_args -DCMAKE_CXX_COMPILER=${PREP_DB_BIN_HOST_CXX_COMPILER})
endif()
set(prep_db_bin_host_programs)
foreach(program prep_db_bin verify_db_bin)
  set(path ${prep_db_bin_host_bin}/${program}${CMAKE_HOST_EXECUTABLE_SUFFIX})
  list(APPEND prep_db_bin_host_programs ${path})
  add_executable(prep_db_bin::${program} IMPORTED GLOBAL)
  set_target_properties(prep_db_bin::${program} PROPERTIES IMPORTED_LOCATION ${path})
endforeach()
ExternalProject_Add(prep_db_bin_host
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${prep_db_bin_host_dir}
  CMAKE_ARGS ${prep_db_bin_host_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --config Release --target prep_db_bin verify_db_bin
  # Built each time, so that a change to the tool's sources reaches the image.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${prep_db_bin_host_programs}
  INSTALL_COMMAND "")
