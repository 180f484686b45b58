// Installing the program for the current user and starting it at login, in folders the user
// owns. On Linux the program is installed as ${XDG_DATA_HOME:-~/.local/share}/brevanto/brevanto,
// listed in the applications menu by ${XDG_DATA_HOME:-~/.local/share}/applications/
// brevanto.desktop, and started at login by ${XDG_CONFIG_HOME:-~/.config}/autostart/
// brevanto.desktop. On Windows the program is %LOCALAPPDATA%\Programs\Brevanto\Brevanto.exe, the
// Start Menu lists it through %APPDATA%\Microsoft\Windows\Start Menu\Programs\Brevanto.lnk,
// and the value "Brevanto" of the per-user Run key starts it at login; the desktop entries'
// texts (MenuEntry, AutostartEntry) exist on Linux only. The folders are looked up on every call,
// so a changed environment takes effect at once. Safe to call from any thread, though two calls
// that write the same entry race as two writers of one file do: the last one wins, and neither
// leaves a half-written entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace brevanto::platform {

// The install folder; empty when no home folder can be found.
std::filesystem::path installDir();

// Where the running program is, and whether that is anywhere other than the install folder.
struct Location {
  std::string program;   // full path of the running program; empty when it cannot be found
  bool outside = false;  // false too when the program's path cannot be found
};
Location InstallLocation();

// Whether a program at `program` runs from outside `dir`: its folder differs from `dir` after
// case folding, with no other normalisation (so one rule holds on every platform).
bool OutsideInstallDir(const std::string& program, const std::filesystem::path& dir);

// Copies the running program into the install folder (created with its parents, mode 0755) as
// "brevanto", keeping its permission bits and modification time, and lists it in the applications
// menu. The copy replaces an older one in one step, so a copy that is running meanwhile keeps
// running and nothing ever sees half a program. Fails only when the running program cannot be
// found, the folder cannot be made or the copy fails; a menu entry that cannot be written is not
// an error. Answers the installed program's path. The caller decides when to install (not in demo
// mode, not for a start at login) and starts the installed copy with Relaunch.
Result<std::filesystem::path> SelfInstall();

// What SelfInstall did, for a caller that must know whether starting the installed program
// makes sense: never when it is the running program itself.
struct Installation {
  std::filesystem::path program;  // the installed program
  bool copied = false;   // false when the installed program already held exactly these bytes
  bool running = false;  // the installed program is the running program, so nothing was copied
};
// SelfInstall, answering what it did. An installed copy that already holds the same bytes and
// permission bits is left as it is (a copy running from it is not disturbed). The app icon is
// placed under ${XDG_DATA_HOME:-~/.local/share}/icons/hicolor/SIZExSIZE/apps/brevanto.png for
// the menu and autostart entries, which name it.
Result<Installation> InstallProgram();

// What Uninstall removed, in order; entries that did not exist are not listed.
struct Removal {
  std::vector<std::filesystem::path> removed;
  std::filesystem::path program;  // the installed program's path, whether it was there or not
};
// Removes the autostart entry, the menu entry, the app icons and the installed program (and the
// install folder when that leaves it empty). The data folder is not touched. Stops at the first
// failure, naming the path; what is missing already counts as removed.
Result<Removal> Uninstall();

// Starts the program at `path` (no search path) with no arguments, this process's environment
// and working folder, in a session of its own with standard input, output and error on
// /dev/null, no other descriptor inherited and default signal handling, so it outlives this
// process. Does not wait; fails only when the program cannot be started.
Result<void> Relaunch(const std::string& path);

// Turns starting at login on (an entry that starts the running program with "--background", so
// it always names the copy that set it) or off (the entry removed; a missing entry is no error).
Result<void> SetAutostart(bool on);

// Whether an autostart entry exists with an Exec key, whatever program it names.
bool AutostartEnabled();

// The texts of the two desktop entries: the applications-menu entry that starts `program` in
// `dir`, and the autostart entry that starts `program` with "--background". The program path is
// quoted and escaped so that the launcher hands it on byte for byte, whatever it holds.
std::string MenuEntry(const std::string& program, const std::string& dir);
std::string AutostartEntry(const std::string& program);

}  // namespace brevanto::platform
