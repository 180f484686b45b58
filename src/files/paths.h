// Path texts: comparisons without regard to letter case, and the one gate that turns a destination
// chosen on the phone or by the AI into a folder path under the home folder.
//
// The comparisons ignore case on every platform, so the program behaves the same everywhere; on
// a case-sensitive file system this only makes them a little more cautious.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/path_utf8.h"  // within, samePath

namespace brevanto {

// The one error text for a destination that is refused, with code Errc::BadDestination.
inline constexpr std::string_view kBadDestinationText =
    "destination must be a normal folder inside your home folder";

// Checks a destination text ("Documents/Receipts", "~/Documents/Receipts", "Documents\Receipts")
// and turns it into the absolute path of a folder below `home`. The folder need not exist yet.
// Refused, with kBadDestinationText: empty or absolute texts, drive letters and ":", empty,
// hidden, "." and ".." segments, segments ending in "." or a space, reserved characters, segments
// over 120 bytes, the Library, AppData, Applications and Bin folders whether named or reached
// through a link, and any existing part of the path that is not a folder or that, once links are
// followed, lies in a hidden folder or inside one of those protected folders. A link may lead
// out of the home folder (to a Documents folder on another disk, say).
Result<std::filesystem::path> ResolveDest(std::string_view destination,
                                          const std::filesystem::path& home,
                                          const std::filesystem::path& bin);

// Whether a folder whose real path (every link resolved) is `real` may receive filed items: it
// lies in no hidden folder below the home folder's real path and inside none of the protected
// folders. ResolveDest applies it to what exists of a destination, and filing to the folder it
// holds open for the move.
bool AllowedFolder(const std::filesystem::path& real, const std::filesystem::path& home,
                   const std::filesystem::path& bin);

}  // namespace brevanto
