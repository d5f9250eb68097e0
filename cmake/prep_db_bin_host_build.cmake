# The programs for the build machine, in a firmware project's cross build
# that adds this project with add_subdirectory or FetchContent: a build of
# their own, optimised, with the build machine's compiler. It is configured
# here, with the firmware project, and built as a step of the firmware's
# build (the target prep_db_bin_host, which prep_db_bin_add_image() depends
# on): by the first build, and after that only when one of the programs'
# sources or its settings have changed.
# The imported targets prep_db_bin::prep_db_bin and prep_db_bin::verify_db_bin
# name what it makes.
#
# The firmware's settings stay out of it: the compiler and flags that the
# environment names (CC, CXX, CFLAGS, CXXFLAGS, LDFLAGS and
# CMAKE_TOOLCHAIN_FILE, as a cross SDK's shell sets them for the target),
# and the folders it gives every compiler (CPATH, C_INCLUDE_PATH,
# CPLUS_INCLUDE_PATH, LIBRARY_PATH: the target's headers and libraries),
# are hidden from its configuration and its build, and
# PREP_DB_BIN_HOST_CXX_COMPILER and PREP_DB_BIN_HOST_CXX_FLAGS say what the
# build machine's are.
set(host_env ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX --unset=CFLAGS --unset=CXXFLAGS
  --unset=LDFLAGS --unset=CMAKE_TOOLCHAIN_FILE --unset=CPATH --unset=C_INCLUDE_PATH
  --unset=CPLUS_INCLUDE_PATH --unset=LIBRARY_PATH)
set(PREP_DB_BIN_HOST_CXX_COMPILER "" CACHE FILEPATH
  "The build machine's C++ compiler for prep_db_bin (empty: the one CMake finds)")
set(PREP_DB_BIN_HOST_CXX_FLAGS "" CACHE STRING
  "Flags for the build machine's C++ compiler, compiling and linking prep_db_bin")
# Configures the build in <dir> with the arguments that follow, again only
# when they change, and then afresh, with the environment's settings for
# the target hidden; writes the arguments to <dir>/settings.txt once it has.
function(prep_db_bin_host_configure dir)
  set(settings "${ARGN}")
  set(previous "")
  if(EXISTS ${dir}/CMakeCache.txt AND EXISTS ${dir}/settings.txt)
    file(READ ${dir}/settings.txt previous)
  endif()
  if(settings STREQUAL previous)
    return()
  endif()
  file(REMOVE ${dir}/settings.txt)
  file(MAKE_DIRECTORY ${dir})
  message(STATUS "Configuring prep_db_bin for the build machine in ${dir}")
  execute_process(
    COMMAND ${host_env} ${CMAKE_COMMAND} --fresh -S ${PROJECT_SOURCE_DIR} -B ${dir} ${ARGN}
    OUTPUT_FILE ${dir}/configure.log ERROR_FILE ${dir}/configure.log
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(compiler "${PREP_DB_BIN_HOST_CXX_COMPILER}")
    if(compiler STREQUAL "")
      set(compiler "empty, for the one CMake finds")
    endif()
    message(FATAL_ERROR "prep_db_bin: the programs for the build machine cannot be configured "
      "with its C++ compiler PREP_DB_BIN_HOST_CXX_COMPILER (${compiler}) and its flags "
      "PREP_DB_BIN_HOST_CXX_FLAGS (\"${PREP_DB_BIN_HOST_CXX_FLAGS}\"): set them to a compiler and "
      "flags that build programs for this machine. What CMake said: ${dir}/configure.log")
  endif()
  file(WRITE ${dir}/settings.txt "${settings}")
endfunction()

set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
set(host_bin ${host_dir}/bin)

# The same generator, but for a single configuration; the make program the
# firmware's build was given, which need not be on PATH.
set(host_generator ${CMAKE_GENERATOR})
if(host_generator STREQUAL "Ninja Multi-Config")
  set(host_generator Ninja)
endif()
set(host_args -G ${host_generator} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${host_bin}
  -DPREP_DB_BIN_INSTALL=${PREP_DB_BIN_INSTALL}
  -DPREP_DB_BIN_STATIC_RUNTIME=${PREP_DB_BIN_STATIC_RUNTIME}
  -DCMAKE_CXX_FLAGS=${PREP_DB_BIN_HOST_CXX_FLAGS})
if(host_generator MATCHES "Ninja|Makefiles")
  list(APPEND host_args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
endif()
if(PREP_DB_BIN_HOST_CXX_COMPILER)
  list(APPEND host_args -DCMAKE_CXX_COMPILER=${PREP_DB_BIN_HOST_CXX_COMPILER})
endif()

prep_db_bin_host_configure(${host_dir} ${host_args})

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

# Built when a source, or the settings, are newer than the stamp, which each
# build touches last. Under a Makefile generator through $(MAKE), so that
# the build shares the jobs of the make that runs it.
file(GLOB sources ${PROJECT_SOURCE_DIR}/src/*)
set(stamp ${host_dir}/prep_db_bin_host.stamp)
if(host_generator MATCHES "Makefiles")
  set(build_command $(MAKE) prep_db_bin verify_db_bin)
else()
  set(build_command ${CMAKE_COMMAND} --build . --config Release --target prep_db_bin verify_db_bin)
endif()
add_custom_command(OUTPUT ${stamp}
  BYPRODUCTS ${programs}
  COMMAND ${host_env} ${build_command}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/CMakeLists.txt ${host_dir}/settings.txt
  WORKING_DIRECTORY ${host_dir}
  COMMENT "Building prep_db_bin for the build machine"
  VERBATIM)
add_custom_target(prep_db_bin_host ALL DEPENDS ${stamp})

# Installed with the firmware project's files when it asks for them.
if(PREP_DB_BIN_INSTALL)
  install(CODE "
    set(strip)
    if(CMAKE_INSTALL_DO_STRIP)
      set(strip --strip)
    endif()
    execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${host_dir}\" --prefix \"\${CMAKE_INSTALL_PREFIX}\" \${strip}
      COMMAND_ERROR_IS_FATAL ANY)
    file(STRINGS \"${host_dir}/install_manifest.txt\" files)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${files})
  ")
endif()
