#include "platform/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/app_icons.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::ScopedEnv;
using testkit::TempDir;

// A temporary home with the XDG folders unset, so that nothing here touches the real ones.
class InstallTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.AddDir("home");
  ScopedEnv homeEnv{"HOME", home};
  ScopedEnv dataEnv{"XDG_DATA_HOME", nullptr};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", nullptr};
};

// The path of the running test binary, which is the program that SelfInstall copies and autostart
// points to.
std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// The output of desktop-file-validate on a file: empty when it accepts the file without remark.
std::string validate(const fs::path& file) {
  // Error output is merged in and the exit status added as a last line, so one string carries the
  // whole result.
  const std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1; echo \"rc=$?\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot run desktop-file-validate";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  // 127 is the shell's status for a command it cannot find.
  if (out.find("rc=127") != std::string::npos) {
    return "desktop-file-validate is missing (scripts/install-deps installs desktop-file-utils)";
  }
  // Cuts the five characters "rc=0\n", so a clean run gives an empty string. Any other status
  // stays in the text and makes the caller's comparison fail.
  if (out.ends_with("rc=0\n")) out.resize(out.size() - 5);
  return out;
}

// The line of a desktop entry that starts with key and "=".
std::string line(const std::string& text, const std::string& key) {
  // The leading newline keeps "Exec" from matching inside "TryExec", but it also means the very
  // first line is never found. Callers that need it put a newline in front of the text.
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  // In "[D]\nExec=x\n" the newline is at 3 and the next one at 10, so 10 - 3 - 1 = 6 characters
  // are taken: "Exec=x".
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST_F(InstallTest, TheInstallFolderFollowsXdgDataHomeElseTheHomeFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> xdgDataHome;
    fs::path want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, home / ".local/share/brevanto"},
      {"empty", "", home / ".local/share/brevanto"},
      {"relative, so ignored", "data", home / ".local/share/brevanto"},
      {"absolute", (tmp / "data").string(), tmp / "data/brevanto"},
      {"trailing slash", (tmp / "data").string() + "/", tmp / "data/brevanto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round; a null pointer stands for an unset variable, which differs from an
    // empty one.
    ScopedEnv env("XDG_DATA_HOME", c.xdgDataHome ? c.xdgDataHome->c_str() : nullptr);
    EXPECT_EQ(installDir(), c.want);
  }
}

TEST(InstallLocationTest, ComparesTheProgramsFolderWithTheInstallFolderIgnoringCase) {
  struct Case {
    const char* program;
    const char* dir;
    bool outside;
  };
  const Case cases[] = {
      {"/home/ann/Downloads/brevanto", "/home/ann/.local/share/brevanto", true},
      {"/home/ann/.local/share/brevanto/brevanto", "/home/ann/.local/share/brevanto", false},
      {"/home/ann/.local/share/Brevanto/Brevanto", "/home/ann/.local/share/brevanto", false},
      {"/home/ÄNN/.local/share/brevanto/brevanto", "/home/änn/.local/share/brevanto", false},
      {"/home/ann/.local/share/brevanto/old/brevanto", "/home/ann/.local/share/brevanto", true},
      {"/home/ann/.local/share/brevanto-2/brevanto", "/home/ann/.local/share/brevanto", true},
      {"/home/ann/brevanto", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(OutsideInstallDir(c.program, c.dir), c.outside);
  }
}

// The system names the running program by its real path; the install folder is built from
// $HOME, which may lead there through a link.
TEST_F(InstallTest, TheInstallFolderReachedThroughALinkIsTheSameFolder) {
  const fs::path program = tmp.AddFile("var/home/ann/.local/share/brevanto/brevanto", "program");
  fs::create_symlink(tmp / "var/home", tmp / "home-link");
  EXPECT_FALSE(OutsideInstallDir(program.string(), tmp / "home-link/ann/.local/share/brevanto"));
  // Another folder whose name differs only in case is another folder.
  tmp.AddDir("var/home/ann/.local/share/Brevanto");
  EXPECT_TRUE(OutsideInstallDir(program.string(), tmp / "var/home/ann/.local/share/Brevanto"));
  // No install folder yet: the program runs from elsewhere, whatever the names say.
  EXPECT_TRUE(OutsideInstallDir(program.string(), tmp / "home-link/bob/.local/share/brevanto"));
}

TEST_F(InstallTest, InstallLocationNamesTheRunningProgram) {
  const Location loc = InstallLocation();
  EXPECT_EQ(loc.program, self());
  // The test binary does not run from the temporary home, so it counts as outside.
  EXPECT_TRUE(loc.outside);
}

TEST_F(InstallTest, SelfInstallCopiesTheProgramWithItsModeAndTimeAndAddsAMenuEntry) {
  const fs::path dir = home / ".local/share/brevanto";
  const fs::path installed = dir / "brevanto";
  // An older copy is replaced, whatever its mode.
  tmp.AddFile("home/.local/share/brevanto/brevanto", "old version");
  fs::permissions(installed, fs::perms::owner_read);

  auto r = SelfInstall();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, installed);
  EXPECT_TRUE(ReadFile(installed) == ReadFile(self())) << "the copy differs from the program";
  struct stat want {};
  struct stat got {};
  ASSERT_EQ(stat(self().c_str(), &want), 0);
  ASSERT_EQ(stat(installed.c_str(), &got), 0);
  EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
  EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
  // Nothing but the program is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"brevanto"});

  const fs::path entry = home / ".local/share/applications/brevanto.desktop";
  const std::string text = ReadFile(entry);
  EXPECT_EQ(line(text, "Exec"), "Exec=\"" + installed.string() + "\"");
  EXPECT_EQ(line(text, "Path"), "Path=" + dir.string());
  EXPECT_EQ(line(text, "Icon"), "Icon=brevanto");
  EXPECT_EQ(validate(entry), "");
  EXPECT_FALSE(AutostartEnabled()) << "installing does not turn on start at login";

  // Installing again, now over the same bytes, works as well.
  auto again = SelfInstall();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(ReadFile(installed) == ReadFile(self()));
}

// Each icon is a PNG as wide and as high as the size it is listed under (IHDR, big-endian).
TEST(AppIconsTest, EachIconIsAPngOfItsOwnSize) {
  const auto icons = AppIcons();
  ASSERT_EQ(icons.size(), 2U);
  EXPECT_EQ(icons[0].size, 192);
  EXPECT_EQ(icons[1].size, 512);
  for (const AppIcon& icon : icons) {
    SCOPED_TRACE(icon.size);
    ASSERT_GT(icon.png.size(), 24U);
    EXPECT_EQ(icon.png.substr(1, 3), "PNG");
    const auto be32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(icon.png[at + i]);
      return static_cast<int>(v);
    };
    EXPECT_EQ(be32(16), icon.size);
    EXPECT_EQ(be32(20), icon.size);
  }
}

TEST_F(InstallTest, InstallingAgainLeavesAnIdenticalCopyAndTheIconsAsTheyAre) {
  auto first = InstallProgram();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->copied);
  EXPECT_FALSE(first->running);
  const fs::path icon = home / ".local/share/icons/hicolor/192x192/apps/brevanto.png";
  ASSERT_TRUE(fs::exists(icon));
  EXPECT_EQ(ReadFile(icon).substr(1, 3), "PNG");
  EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/512x512/apps/brevanto.png"));
  struct stat before {};
  struct stat iconBefore {};
  ASSERT_EQ(stat(first->program.c_str(), &before), 0);
  ASSERT_EQ(stat(icon.c_str(), &iconBefore), 0);

  auto again = InstallProgram();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->copied);
  EXPECT_FALSE(again->running);
  struct stat after {};
  struct stat iconAfter {};
  ASSERT_EQ(stat(again->program.c_str(), &after), 0);
  ASSERT_EQ(stat(icon.c_str(), &iconAfter), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the identical copy was written again";
  EXPECT_EQ(iconAfter.st_ino, iconBefore.st_ino);

  // A copy that differs is replaced.
  fs::remove(first->program);
  tmp.AddFile("home/.local/share/brevanto/brevanto", "another version");
  auto newer = InstallProgram();
  ASSERT_TRUE(newer) << newer.error().text;
  EXPECT_TRUE(newer->copied);
  EXPECT_TRUE(ReadFile(newer->program) == ReadFile(self()));
}

TEST_F(InstallTest, InstallingFromTheInstalledProgramCopiesNothing) {
  // The installed program is the running one, reached through a link.
  const fs::path installed = tmp.AddDir("home/.local/share/brevanto") / "brevanto";
  fs::create_symlink(self(), installed);
  auto r = InstallProgram();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->running);
  EXPECT_FALSE(r->copied);
  EXPECT_TRUE(fs::is_symlink(installed));
}

TEST_F(InstallTest, UninstallRemovesWhatInstallAndAutostartWroteAndNothingElse) {
  ASSERT_TRUE(InstallProgram());
  ASSERT_TRUE(SetAutostart(true));
  const fs::path data = tmp.AddFile("home/.config/Brevanto/config.json", "{}").parent_path();
  tmp.AddFile("home/.local/share/applications/other.desktop", "[Desktop Entry]\n");

  auto r = Uninstall();
  ASSERT_TRUE(r) << r.error().text;
  const fs::path share = home / ".local/share";
  EXPECT_EQ(r->program, share / "brevanto/brevanto");
  EXPECT_EQ(r->removed, (std::vector<fs::path>{
                            home / ".config/autostart/brevanto.desktop",
                            share / "applications/brevanto.desktop",
                            share / "icons/hicolor/192x192/apps/brevanto.png",
                            share / "icons/hicolor/512x512/apps/brevanto.png",
                            share / "brevanto/brevanto",
                        }));
  for (const fs::path& p : r->removed) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(share / "brevanto"));
  EXPECT_TRUE(fs::exists(share / "applications/other.desktop"));
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_FALSE(AutostartEnabled());

  // Nothing left to remove is no error.
  auto again = Uninstall();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->removed.empty());
}

TEST_F(InstallTest, SelfInstallFailsOnlyWhenTheProgramCannotBePlaced) {
  // A menu entry that cannot be written does not stop the installation.
  tmp.AddFile("home/.local/share/applications", "a file where the folder should be");
  auto ok = SelfInstall();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(fs::exists(*ok));

  tmp.AddFile("blocked", "a file where the folder should be");
  ScopedEnv env("XDG_DATA_HOME", tmp / "blocked");
  auto r = SelfInstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + (tmp / "blocked").string() + ": Not a directory");
}

TEST_F(InstallTest, AutostartEntryStartsTheRunningProgramInTheBackgroundAndCanBeRemovedTwice) {
  const fs::path entry = tmp / "config/autostart/brevanto.desktop";
  ScopedEnv env("XDG_CONFIG_HOME", tmp / "config");
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_TRUE(SetAutostart(false)) << "removing a missing entry is no error";

  auto on = SetAutostart(true);
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_TRUE(AutostartEnabled());
  EXPECT_EQ(line(ReadFile(entry), "Exec"), "Exec=\"" + self() + "\" --background");
  EXPECT_EQ(line(ReadFile(entry), "Icon"), "Icon=brevanto");
  EXPECT_EQ(validate(entry), "");

  // Pointing elsewhere still counts as enabled: the entry exists with an Exec key.
  tmp.AddFile("config/autostart/brevanto.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec = /usr/bin/other\n");
  EXPECT_TRUE(AutostartEnabled());

  ASSERT_TRUE(SetAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_TRUE(SetAutostart(false));
}

TEST_F(InstallTest, AutostartCountsOnlyAnExecKeyOfTheMainGroup) {
  struct Case {
    const char* name;
    const char* text;
    bool enabled;
  };
  // An Exec key counts even when empty and with Windows line ends. One in another group or in a
  // comment does not, nor does a key whose name merely contains "Exec".
  const Case cases[] = {
      {"exec", "[Desktop Entry]\nExec=/x\n", true},
      {"empty exec", "[Desktop Entry]\r\nName=B\r\nExec=\r\n", true},
      {"no exec", "[Desktop Entry]\nType=Application\nName=Brevanto\n", false},
      {"exec of an action only", "[Desktop Entry]\nName=B\n[Desktop Action x]\nExec=/x\n", false},
      {"commented out", "[Desktop Entry]\n# Exec=/x\n", false},
      {"another key", "[Desktop Entry]\nTryExec=/x\nExecutable=/x\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.AddFile("home/.config/autostart/brevanto.desktop", c.text);
    EXPECT_EQ(AutostartEnabled(), c.enabled);
  }
}

TEST_F(InstallTest, AutostartErrorsNameThePath) {
  // A file in place of the folder makes both writing and removing fail.
  tmp.AddFile("home/.config/autostart", "a file where the folder should be");
  const std::string dir = (home / ".config/autostart").string();
  auto on = SetAutostart(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text, "mkdir " + dir + ": Not a directory");
  auto off = SetAutostart(false);
  ASSERT_FALSE(off);
  // Removing succeeds when the entry simply does not exist, but this is a different error and must
  // be reported.
  EXPECT_EQ(off.error().text, "remove " + dir + "/brevanto.desktop: Not a directory");
  EXPECT_FALSE(AutostartEnabled());
}

TEST_F(InstallTest, EntriesQuoteAnyProgramPathSoTheLauncherPassesItOnUnchanged) {
  const std::string odd = R"(/opt/my "apps"/$HOME/`id`/a\b%/brevanto)";
  const std::string autostart = AutostartEntry(odd);
  EXPECT_EQ(line(autostart, "Exec"),
            R"(Exec="/opt/my \\"apps\\"/\\$HOME/\\`id\\`/a\\\\b%%/brevanto" --background)");
  const std::string menu = MenuEntry(odd, "/opt/my apps/a\\b");
  EXPECT_EQ(line(menu, "Exec"), R"(Exec="/opt/my \\"apps\\"/\\$HOME/\\`id\\`/a\\\\b%%/brevanto")");
  EXPECT_EQ(line(menu, "Path"), R"(Path=/opt/my apps/a\\b)");
  std::ofstream(tmp / "a.desktop") << autostart;
  std::ofstream(tmp / "m.desktop") << menu;
  EXPECT_EQ(validate(tmp / "a.desktop"), "");
  EXPECT_EQ(validate(tmp / "m.desktop"), "");
}

// Relaunch a script that writes down how it was started.
TEST_F(InstallTest, RelaunchStartsTheProgramDetachedWithNothingInherited) {
  // The script notes its standard streams before redirecting its own output, or it would report
  // the redirection. It writes to a .tmp file and renames it at the end, so a .report file that
  // exists is complete. Field 6 of /proc/PID/stat is the session id.
  const fs::path script = tmp.AddFile("probe.sh", R"sh(#!/bin/sh
stdio="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
{
  echo "args=$#"
  echo "pid=$$"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "stdio=$stdio"
  if [ -e /proc/$$/fd/57 ]; then echo "leaked=yes"; else echo "leaked=no"; fi
  # Read with the shell's own builtins: the shell blocks every signal for a moment whenever it
  # starts a child, so a child reading this shell's status could catch that moment.
  while IFS= read -r l; do case "$l" in SigBlk:*|SigIgn:*) echo "$l";; esac; done < /proc/$$/status
  echo "env=$BREVANTO_PROBE_ENV"
  echo "cwd=$(pwd)"
} > "$0.tmp" 2>&1
mv "$0.tmp" "$0.report"
)sh");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv env("BREVANTO_PROBE_ENV", "kept");
  // A descriptor without close-on-exec, a blocked quit signal and an ignored signal, as the
  // program has them when it relaunches.
  const int leak = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 57);
  ASSERT_EQ(leak, 57);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked and ignored signals pass through fork and exec, so the new program would inherit both
  // unless Relaunch resets them.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldHup = signal(SIGHUP, SIG_IGN);

  auto r = Relaunch(script.string());

  // Signals and descriptor are put back before the first assertion, since a failed ASSERT leaves
  // the test at once and would let the changes leak into later tests.
  signal(SIGHUP, oldHup);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leak);
  ASSERT_TRUE(r) << r.error().text;
  const fs::path done = script.string() + ".report";
  ASSERT_TRUE(testkit::WaitFor([&] { return fs::exists(done); }));
  const std::string text = ReadFile(done);
  // The newline in front lets line() find a key even at the start of the report. substr(4) drops
  // "pid=".
  const std::string pid = line("\n" + text, "pid").substr(4);
  // Waits for the script to end and collects it, so that no zombie stays behind.
  waitpid(std::stoi(pid), nullptr, 0);
  EXPECT_EQ(line("\n" + text, "args"), "args=0");
  // The leader of a session has a session id equal to its own process id.
  EXPECT_EQ(line("\n" + text, "sid"), "sid=" + pid) << "not in a session of its own";
  EXPECT_EQ(line("\n" + text, "stdio"), "stdio=/dev/null /dev/null /dev/null");
  EXPECT_EQ(line("\n" + text, "leaked"), "leaked=no");
  // Signal n is bit n - 1 of the mask, so a SIGTERM still blocked, number 15, would show as 4000
  // at the end.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  // Signals 32 and up belong to the C library, which sets them up itself.
  const size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // "SigIgn:\t" is 8 characters long and 16 hex digits follow. The mask 0x7fffffff keeps signals 1
  // to 31, where an inherited SIGHUP would be bit 0.
  EXPECT_EQ(std::stoull(text.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << text;
  // The environment and the working directory, by contrast, are meant to carry over.
  EXPECT_EQ(line("\n" + text, "env"), "env=kept");
  EXPECT_EQ(line("\n" + text, "cwd"), "cwd=" + fs::current_path().string());
}

TEST_F(InstallTest, RelaunchFailsWhenTheProgramCannotStart) {
  // Created without execute permission, so starting it is denied whatever it contains.
  const fs::path plain = tmp.AddFile("plain", "not a program");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {tmp / "missing", "start " + (tmp / "missing").string() + ": No such file or directory"},
      {plain, "start " + plain.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The caller must learn of a program that could not be started from the result itself, with
    // the path and the system's reason.
    auto r = Relaunch(c.path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

}  // namespace
}  // namespace brevanto::platform
