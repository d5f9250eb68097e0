# Run by cpack on the packages it has made, before it writes their checksums
# (CPACK_POST_BUILD_SCRIPTS). CPack gives each member of a .deb (an ar
# archive of debian-binary, control.tar.gz and data.tar.gz) the mode of the
# file it wrote it from, and so the umask's: here the mode in each member's
# header becomes 100644, as dpkg-deb writes it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(ar_magic_size 8)                # "!<arch>\n"
set(ar_header_size 60)
set(ar_mode_offset 40)              # after the name, time, owner and group
set(ar_size_offset 48)
set(mode_file ${CPACK_TOPLEVEL_DIRECTORY}/ar_member_mode)
file(WRITE ${mode_file} "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE ${deb} deb_size)
  set(offset ${ar_magic_size})
  while(offset LESS deb_size)
    file(READ ${deb} header OFFSET ${offset} LIMIT ${ar_header_size})
    string(SUBSTRING "${header}" ${ar_size_offset} 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_at "${offset} + ${ar_mode_offset}")
    execute_process(COMMAND dd of=${deb} bs=1 seek=${mode_at} conv=notrunc status=none
      INPUT_FILE ${mode_file} COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR offset "${offset} + ${ar_header_size} + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
