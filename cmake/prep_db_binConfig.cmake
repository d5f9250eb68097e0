# find_package(prep_db_bin): the programs, imported as prep_db_bin::prep_db_bin
# and prep_db_bin::verify_db_bin, prep_db_bin_add_image(), and the device
# library prep_db_bin::vordalune_image.
include(${CMAKE_CURRENT_LIST_DIR}/prep_db_binTargets.cmake)
# Imported targets are seen only in the folder that imports them; a firmware
# project may find the tool in one folder and prepare its image in another.
foreach(prep_db_bin_program prep_db_bin verify_db_bin vordalune_image)
  get_target_property(prep_db_bin_global prep_db_bin::${prep_db_bin_program} IMPORTED_GLOBAL)
  if(NOT prep_db_bin_global)
    set_target_properties(prep_db_bin::${prep_db_bin_program} PROPERTIES IMPORTED_GLOBAL TRUE)
  endif()
endforeach()
unset(prep_db_bin_global)
include(${CMAKE_CURRENT_LIST_DIR}/prep_db_bin_add_image.cmake)
