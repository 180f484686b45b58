# Turns the app icons (src/ui/shared/icon-SIZE.png of the sizes given) into the C++ source OUT,
# so the installer can place them beside the desktop entries without reaching into the web layer.
# Run at build time: cmake -DDIR=... -DSIZES="192;512" -DOUT=... -P embed_icons.cmake
set(arrays "")
set(entries "")
foreach(size IN LISTS SIZES)
  file(READ "${DIR}/icon-${size}.png" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hexlen)
  math(EXPR length "${hexlen} / 2")
  string(APPEND arrays "const unsigned char icon${size}[] = {${bytes}};\n")
  string(APPEND entries
    "    {${size}, {reinterpret_cast<const char*>(icon${size}), ${length}}},\n")
endforeach()
set(text "// Generated from ${DIR} at build time. Do not edit.
#include \"platform/app_icons.h\"

namespace brevanto::platform {
namespace {
${arrays}
const AppIcon kIcons[] = {
${entries}};
}  // namespace

std::span<const AppIcon> AppIcons() { return kIcons; }

}  // namespace brevanto::platform
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
