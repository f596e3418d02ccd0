# Writes a C++ source holding the files under DIR as byte arrays, so that the
# server carries its web page in the binary and needs no files at run time.
#
#   cmake -DDIR=<folder> [-DEXTRA=name=path|name=path...] -DOUT=<file.cpp> -P embed_files.cmake
#
# EXTRA adds files from elsewhere under the names given (the libraries npm
# installed in the build folder).
#
# The source defines webui::kEmbeddedFiles and webui::kEmbeddedFileCount
# (see src/webui/assets.cpp). Names are paths relative to DIR.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
set(paths "")
foreach(name IN LISTS files)
  list(APPEND paths "${DIR}/${name}")
endforeach()
if(DEFINED EXTRA AND NOT EXTRA STREQUAL "")
  string(REPLACE "|" ";" extras "${EXTRA}")
  foreach(pair IN LISTS extras)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "embed_files: ${path} (for ${name}) is missing")
    endif()
    list(APPEND files "${name}")
    list(APPEND paths "${path}")
  endforeach()
endif()

foreach(name path IN ZIP_LISTS files paths)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # One byte as "0xNN," each; a trailing 0 keeps empty files valid C++.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the files under ui/ by cmake/embed_files.cmake; do not edit.\n")
string(APPEND text "#include <cstddef>\n\n#include \"webui/assets.h\"\n\nnamespace webui {\n\nnamespace {\n\n")
string(APPEND text "${arrays}\n}  // namespace\n\n")
string(APPEND text "const EmbeddedFile kEmbeddedFiles[] = {\n${entries}};\n")
string(APPEND text "const std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace webui\n")

# Only a changed text touches the output, so an unchanged page set does not
# rebuild the library.
set(current "")
if(EXISTS ${OUT})
  file(READ ${OUT} current)
endif()
if(NOT current STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
