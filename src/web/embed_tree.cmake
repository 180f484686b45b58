# Turns every file directly inside DIR into a C++ byte array, written to OUT as the tree NAME,
# each with a strong entity tag taken from a hash of its bytes: a changed file gets a new tag, so
# browsers that revalidate never keep an old copy, and nobody has to bump a version by hand.
# Run at build time: cmake -DNAME=phone -DDIR=... -DOUT=... -P embed_tree.cmake
file(GLOB files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(SHA256 "${DIR}/${name}" sum)
  string(SUBSTRING "${sum}" 0 32 tag)
  # A zero at the end keeps empty files legal as arrays; the recorded size leaves it out.
  string(APPEND arrays "const unsigned char f${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", f${i}, ${size}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from ${DIR} at build time. Do not edit.
#include \"web/embedded.h\"

namespace brevanto::web::embedded {
namespace {
${arrays}}  // namespace

const File k_${NAME}[] = {
${entries}    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brevanto::web::embedded
")
# Writing only on change keeps the compiler from rebuilding an unchanged tree.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
