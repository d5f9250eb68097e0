# The device library as two static libraries, compiled with the C compiler
# and flags of the build that uses them, the firmware's toolchain:
# prep_db_bin::vordalune_image, and prep_db_bin::vordalune_image_table_free,
# whose CRC does without its 512-byte table (VORDALUNE_CRC_TABLE_FREE).
# Linked as any library is, from an executable, a static or an object
# library alike, each gives its users the header, and the linker-script
# snippet on the linker's library path; each is built only for a target
# that links it. Flags that a project gives its own targets alone (a core's
# -mcpu, say) are given to the library by name: vordalune_image or
# vordalune_image_table_free. This file lies beside the library's sources,
# in the source tree and as installed with the CMake package
# (share/prep_db_bin/device).
#
# The libraries are made once C is enabled: when this file is read, or, if
# C is enabled after, at the end of the top folder.
function(vordalune_image_add)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  list(FIND languages C c_enabled)
  if(TARGET vordalune_image OR c_enabled EQUAL -1)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  foreach(library vordalune_image vordalune_image_table_free)
    add_library(${library} STATIC EXCLUDE_FROM_ALL ${dir}/vordalune_image.c)
    add_library(prep_db_bin::${library} ALIAS ${library})
    target_include_directories(${library} PUBLIC ${dir})
    target_link_directories(${library} INTERFACE ${dir})
  endforeach()
  target_compile_definitions(vordalune_image_table_free PRIVATE VORDALUNE_CRC_TABLE_FREE)
endfunction()

vordalune_image_add()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vordalune_image_add)
