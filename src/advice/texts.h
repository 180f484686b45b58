// Texts for people: ages, sizes and folders as the phone shows them.
#pragma once

#include <cstdint>
#include <string>

#include "base/path_text.h"

namespace brevanto {

// "a day", "5 days", "2 weeks", "13 months", "2 years".
std::string span(int64_t days);

// "1023 B", "2 KB", "1 MB", "1.0 GB", in units of 1024, halves rounded to even.
std::string humanBytes(int64_t bytes);

// path relative to home (elements compared without regard to case), with forward slashes; the
// path itself, with forward slashes, when no relative path can be formed (another drive). Both
// are read by the rules of `style`, the running system's unless told.
std::string relHome(const std::string& path, const std::string& home,
                    PathStyle style = kNativePathStyle);

// The folder that holds path, written "~", "~/Downloads" or, outside home, in full with forward
// slashes ("D:/data").
std::string DisplayFolder(const std::string& path, const std::string& home,
                          PathStyle style = kNativePathStyle);

}  // namespace brevanto
