# The programs for the build machine, in a firmware project's cross build
# that adds this project with add_subdirectory or FetchContent: a build of
# their own with the build machine's compilers, configured once, built
# before the first image (prep_db_bin_add_image() depends on it) and
# optimised. The imported targets prep_db_bin::prep_db_bin and
# prep_db_bin::verify_db_bin name what it makes.
include(ExternalProject)
set(PREP_DB_BIN_HOST_CXX_COMPILER "" CACHE FILEPATH
  "The build machine's C++ compiler for prep_db_bin (empty: the one CMake finds)")
set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
# One folder under every generator, multi-config ones included.
set(host_bin ${host_dir}/bin)
set(host_args -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPREP_DB_BIN_INSTALL=OFF
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${host_bin})
if(PREP_DB_BIN_HOST_CXX_COMPILER)
  list(APPEND host_args -DCMAKE_CXX_COMPILER=${PREP_DB_BIN_HOST_CXX_COMPILER})
endif()
set(suffix)
if(CMAKE_HOST_WIN32)
  set(suffix .exe)
endif()
set(programs)
foreach(program prep_db_bin verify_db_bin)
  set(path ${host_bin}/${program}${suffix})
  list(APPEND programs ${path})
  add_executable(prep_db_bin::${program} IMPORTED GLOBAL)
  set_target_properties(prep_db_bin::${program} PROPERTIES IMPORTED_LOCATION ${path})
endforeach()
ExternalProject_Add(prep_db_bin_host
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${host_dir}
  CMAKE_ARGS ${host_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --config Release --target prep_db_bin verify_db_bin
  # Built at each build, so that a change to the sources is built too.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${programs}
  INSTALL_COMMAND "")
