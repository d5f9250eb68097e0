# Lists the files of the working directory with their sizes, as `ls -l` would.
file(GLOB names RELATIVE ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/*)
foreach(name IN LISTS names)
  file(SIZE ${name} size)
  message("${size}\t${name}")
endforeach()
