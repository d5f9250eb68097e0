# The device library as the target vordalune_image (prep_db_bin::vordalune_image):
# its source, compiled into each firmware target that links it with that
# target's own toolchain and flags, its header, and the linker-script
# snippet on its library path; from the source tree, or as installed beside
# the CMake package (in share/prep_db_bin/device).
set(vordalune_image_dir ${CMAKE_CURRENT_LIST_DIR})
set(vordalune_image_installed $<INSTALL_PREFIX>/share/prep_db_bin/device)
add_library(vordalune_image INTERFACE)
add_library(prep_db_bin::vordalune_image ALIAS vordalune_image)
target_sources(vordalune_image INTERFACE
  $<BUILD_INTERFACE:${vordalune_image_dir}/vordalune_image.c>
  $<INSTALL_INTERFACE:${vordalune_image_installed}/vordalune_image.c>)
foreach(property include_directories link_directories)
  cmake_language(CALL target_${property} vordalune_image INTERFACE
    $<BUILD_INTERFACE:${vordalune_image_dir}> $<INSTALL_INTERFACE:${vordalune_image_installed}>)
endforeach()
