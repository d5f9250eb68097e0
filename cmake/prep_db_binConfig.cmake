# find_package(prep_db_bin): the programs, imported as prep_db_bin::prep_db_bin
# and prep_db_bin::verify_db_bin, and prep_db_bin_add_image().
include(${CMAKE_CURRENT_LIST_DIR}/prep_db_binTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/prep_db_bin_add_image.cmake)
