// The desktop's trash: items sent there can be restored with the file manager.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"

namespace brevanto::platform {

// Moves each path, in order, into the trash of the desktop: on Linux the freedesktop.org trash
// of the user's home ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) for items on the same
// device, else the ".Trash-UID" folder at the top of the item's volume. Folders go as one entry.
// Names in the trash never replace one another. Stops at the first failure, returning
// "recycle NAME: ERROR: MESSAGE" (NAME the last element of the path) and leaving that path and
// the later ones where they are. Safe to call from any thread.
//
// With `home` given, the home trash is HOME/.local/share/Trash instead: a program that treats
// another folder as the home folder (a demo) keeps what it throws away there, out of the real
// account's trash.
//
// On Windows each item goes to the Recycle Bin of its volume, where Explorer can put it back;
// with `home` given, to the folder HOME\Recycle Bin instead (names numbered as above).
Result<void> MoveToTrash(const std::vector<std::filesystem::path>& paths,
                         const std::filesystem::path& home = {});

}  // namespace brevanto::platform
