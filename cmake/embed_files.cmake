# Turns files into C++ byte arrays, written to OUT as the table TABLE of brevanto::BuiltInFile in
# the namespace NAMESPACE (base/built_in_file.h): every file directly inside DIR, or only the names
# of DIR listed in FILES, in that order. Each file gets a strong entity tag taken from a hash of its
# bytes: a changed file gets a new tag, so browsers that revalidate never keep an old copy, and
# nobody has to bump a version by hand. The table ends with an entry whose name is null.
# Run at build time:
#   cmake -DNAMESPACE=brevanto::web::embedded -DTABLE=k_phone -DDIR=... [-DFILES="a;b"] -DOUT=...
#         -P embed_files.cmake
if(NOT DEFINED FILES)
  file(GLOB FILES LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT FILES)
endif()
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS FILES)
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
#include \"base/built_in_file.h\"

namespace ${NAMESPACE} {
namespace {
${arrays}}  // namespace

extern const ::brevanto::BuiltInFile ${TABLE}[];
const ::brevanto::BuiltInFile ${TABLE}[] = {
${entries}    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ${NAMESPACE}
")
# Writing only on change keeps the compiler from rebuilding an unchanged table.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
