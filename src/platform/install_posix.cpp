#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/env.h"
#include "platform/app_icons.h"
#include "platform/files.h"
#include "platform/install.h"
#include "platform/install_internal.h"
#include "platform/platform.h"
#include "platform/posix_io.h"
#include "platform/text.h"

namespace brevanto::platform {
namespace fs = std::filesystem;
using install_internal::InstallFolder;
using install_internal::ProgramPath;
using install_internal::SameContent;

namespace {

constexpr std::string_view kBackgroundFlag = "--background";

// ${XDG_DATA_HOME:-~/.local/share}. A relative XDG_DATA_HOME is ignored, as the base directory
// specification asks.
Result<fs::path> dataHome() {
  const std::string xdg = EnvText("XDG_DATA_HOME");
  if (fs::path(xdg).is_absolute()) return fs::path(xdg).lexically_normal();
  auto home = HomeDir();
  if (!home) return tl::unexpected(home.error());
  return (*home / ".local" / "share").lexically_normal();
}

// A folder path without a trailing separator, so that it compares equal to a parent_path().
fs::path withoutTrailingSlash(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<fs::path> install_internal::InstallFolder() {
  auto data = dataHome();
  if (!data) return tl::unexpected(data.error());
  return withoutTrailingSlash(*data / "brevanto");
}

namespace {

Result<fs::path> menuEntryPath() {
  auto data = dataHome();
  if (!data) return tl::unexpected(data.error());
  return *data / "applications" / "brevanto.desktop";
}

Result<fs::path> autostartPath() {
  auto config = UserConfigDir();
  if (!config) return tl::unexpected(config.error());
  return config->lexically_normal() / "autostart" / "brevanto.desktop";
}

}  // namespace

// The running program's path. When the file it was started from has been replaced (an update
// renamed a new copy over it), the system names the old one "PATH (deleted)"; the new copy at
// PATH is then the program as far as anyone starting it again is concerned.
Result<fs::path> install_internal::ProgramPath() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return tl::unexpected(FromErrno(errno, "readlink /proc/self/exe"));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted) && ::access(buf.c_str(), F_OK) != 0) {
    std::string live = buf.substr(0, buf.size() - kDeleted.size());
    if (::access(live.c_str(), X_OK) == 0) return live;
  }
  return buf;
}

namespace {

// A desktop entry's string value: backslash and control characters escaped.
std::string entryString(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of an Exec key. The argument is always quoted, with the four characters that stay
// special inside quotes escaped, and "%" doubled so that no part of a path is read as a field
// code. The string escaping of the whole value comes on top, which is why a backslash in a path
// ends up as four in the file.
std::string execArg(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return entryString(quoted);
}

// Writes a desktop entry in one step: a launcher reading the folder meanwhile sees the old entry
// or the new one, never a part.
Result<void> writeEntry(const fs::path& path, const std::string& text) {
  if (auto r = MakeDirs(path.parent_path(), Access::Shared); !r) return r;
  const fs::path tmp =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(FromErrno(errno, "open " + tmp.string()));
  auto written = WriteAll(fd, text, tmp);
  if (::close(fd) != 0 && written)
    written = tl::unexpected(FromErrno(errno, "close " + tmp.string()));
  if (written) written = RenameReplace(tmp, path);
  if (!written) (void)::unlink(tmp.c_str());
  return written;
}

// Whether a desktop entry's main group has an Exec key.
bool hasExecKey(std::string_view text) {
  bool inMain = false;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inMain || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key == "Exec") return true;
  }
  return false;
}

// The icon of one size in the hicolor theme, where menus and autostart lists look for "brevanto".
Result<fs::path> iconPath(int size) {
  auto data = dataHome();
  if (!data) return tl::unexpected(data.error());
  const std::string dim = std::to_string(size) + "x" + std::to_string(size);
  return *data / "icons" / "hicolor" / dim / "apps" / "brevanto.png";
}

// Writes the file only when it does not hold `text` already, so that an unchanged icon keeps its
// time and nothing that watches the folder is woken.
Result<void> writeIfChanged(const fs::path& path, const std::string& text) {
  if (auto old = ReadWholeFile(path); old && *old == text) return {};
  return writeEntry(path, text);
}

// Removes a file; a missing one is no error. Answers whether there was one.
Result<bool> removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return tl::unexpected(FromErrno(errno, "remove " + path.string()));
}

}  // namespace

std::string MenuEntry(const std::string& program, const std::string& dir) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Brevanto\n";
  text += "Comment=Sort the clutter in your folders from your phone\n";
  text += "Exec=" + execArg(program) + "\n";
  text += "Path=" + entryString(dir) + "\n";
  text += "Icon=brevanto\n";
  text += "Terminal=false\nStartupNotify=false\nCategories=Utility;\n";
  return text;
}

std::string AutostartEntry(const std::string& program) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Brevanto\n";
  text += "Exec=" + execArg(program) + " " + std::string(kBackgroundFlag) + "\n";
  text += "Icon=brevanto\n";
  text += "Terminal=false\nStartupNotify=false\n";
  return text;
}

Result<Installation> InstallProgram() {
  auto program = ProgramPath();
  if (!program) return tl::unexpected(program.error());
  auto dir = InstallFolder();
  if (!dir) return tl::unexpected(dir.error());
  if (auto made = MakeDirs(*dir, Access::Shared); !made) return tl::unexpected(made.error());
  Installation done{.program = *dir / "brevanto"};
  done.running = SameFile(*program, done.program);
  if (!done.running && !SameContent(*program, done.program)) {
    // A copy beside the target renamed over it replaces the program in one step; truncating the
    // old file in place would fail while that copy runs and could leave half a program behind.
    const fs::path tmp = *dir / (".brevanto." + std::to_string(::getpid()));
    auto copied = CopyNew(*program, tmp, CopyMode::Replace);
    Result<void> placed =
        copied ? RenameReplace(tmp, done.program) : Result<void>(tl::unexpected(copied.error()));
    if (!placed) {
      (void)::unlink(tmp.c_str());
      return tl::unexpected(placed.error());
    }
    done.copied = true;
  }
  // The icon and the menu entry are a convenience: the program runs without them.
  for (const AppIcon& icon : AppIcons()) {
    if (auto path = iconPath(icon.size)) (void)writeIfChanged(*path, std::string(icon.png));
  }
  if (auto entry = menuEntryPath()) {
    (void)writeIfChanged(*entry, MenuEntry(done.program.string(), dir->string()));
  }
  return done;
}

Result<Removal> Uninstall() {
  auto dir = InstallFolder();
  if (!dir) return tl::unexpected(dir.error());
  Removal out{.program = *dir / "brevanto"};
  std::vector<fs::path> paths;
  if (auto p = autostartPath()) paths.push_back(*p);
  if (auto p = menuEntryPath()) paths.push_back(*p);
  for (const AppIcon& icon : AppIcons()) {
    if (auto p = iconPath(icon.size)) paths.push_back(*p);
  }
  paths.push_back(out.program);
  for (const fs::path& p : paths) {
    auto gone = removeFile(p);
    if (!gone) return tl::unexpected(gone.error());
    if (*gone) out.removed.push_back(p);
  }
  // The folder goes only when nothing else was put there; a failure leaves an empty folder.
  (void)::rmdir(dir->c_str());
  return out;
}

Result<void> Relaunch(const std::string& path) {
  auto started = SpawnQuiet({path});
  if (!started) return tl::unexpected(started.error());
  return {};
}

Result<void> SetAutostart(bool on) {
  auto entry = autostartPath();
  if (!entry) return tl::unexpected(entry.error());
  if (!on) {
    if (::unlink(entry->c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(FromErrno(errno, "remove " + entry->string()));
    }
    return {};
  }
  auto program = ProgramPath();
  if (!program) return tl::unexpected(program.error());
  return writeEntry(*entry, AutostartEntry(program->string()));
}

bool AutostartEnabled() {
  auto entry = autostartPath();
  if (!entry) return false;
  auto text = ReadWholeFile(*entry);
  return text && hasExecKey(*text);
}

}  // namespace brevanto::platform
