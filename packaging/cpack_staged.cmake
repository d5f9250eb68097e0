# Run by cpack on the files staged for a package, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): every folder's mode is that of a umask of 022,
# whatever the umask of the build. The files' modes are the install's own.
file(GLOB_RECURSE folders LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${folder})
    file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
