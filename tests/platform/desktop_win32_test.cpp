// The Windows desktop facilities against the system itself (under Wine in CI): what each leaves
// behind is read back through the system's own interfaces, not through the code under test.
#include <windows.h>
#include <winsock2.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/install.h"
#include "platform/path_utf8.h"
#include "platform/peer.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "platform/trash.h"
#include "platform/watch.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadFile;
using testkit::ScopedEnv;
using testkit::TempDir;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string utf8(const std::wstring& w) { return PathToUTF8(fs::path(w)); }

// --- credentials ------------------------------------------------------------------------------

TEST(Win32Credentials, ProtectedTextRoundTripsAndNeedsNoKeyFile) {
  TempDir data;
  auto sealed = ProtectSecret(data.Path(), "s3cret-token");
  ASSERT_TRUE(sealed) << sealed.error().text;
  EXPECT_TRUE(IsProtected(*sealed));
  EXPECT_TRUE(sealed->starts_with("dpapi1:")) << *sealed;
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  auto again = ProtectSecret(data.Path(), "s3cret-token");
  ASSERT_TRUE(again);
  EXPECT_NE(*sealed, *again);  // the system salts every blob
  auto plain = UnprotectSecret(data.Path(), *sealed);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, "s3cret-token");
  EXPECT_TRUE(fs::is_empty(data.Path()));
}

TEST(Win32Credentials, ChangedForeignAndMalformedValuesAreRefusedPlainOnesPassThrough) {
  TempDir data;
  auto sealed = ProtectSecret(data.Path(), "s3cret-token");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  char& c = tampered[tampered.size() - 5];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(UnprotectSecret(data.Path(), tampered));
  EXPECT_FALSE(UnprotectSecret(data.Path(), "dpapi1:!!"));
  EXPECT_FALSE(UnprotectSecret(data.Path(), "dpapi1:"));
  // A settings file written on Linux holds values this system has no key for.
  EXPECT_TRUE(IsProtected("enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(UnprotectSecret(data.Path(), "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  auto plain = UnprotectSecret(data.Path(), "not-protected");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "not-protected");
}

// --- install and autostart --------------------------------------------------------------------

struct Shortcut {
  std::wstring target, folder, description;
};

std::optional<Shortcut> readShortcut(const fs::path& lnk) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  std::optional<Shortcut> out;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(lnk.wstring().c_str(), STGM_READ))) {
    wchar_t buf[MAX_PATH] = {};
    Shortcut s;
    link->GetPath(buf, MAX_PATH, nullptr, 0);
    s.target = buf;
    link->GetWorkingDirectory(buf, MAX_PATH);
    s.folder = buf;
    link->GetDescription(buf, MAX_PATH);
    s.description = buf;
    out = s;
  }
  if (file != nullptr) file->Release();
  if (link != nullptr) link->Release();
  CoUninitialize();
  return out;
}

std::optional<std::wstring> runValue() {
  wchar_t buf[2048] = {};
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Brevanto",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

void setRunValue(const std::wstring& data, DWORD type) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"Brevanto", 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::wstring thisProgram() {
  wchar_t buf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return buf;
}

class Win32Install : public ::testing::Test {
 protected:
  Win32Install() {
    if (auto v = runValue()) savedRun_ = *v;
  }
  ~Win32Install() override {
    // The Run key is the account's own: whatever the test found there is put back.
    if (savedRun_) {
      setRunValue(*savedRun_, REG_SZ);
    } else {
      (void)SetAutostart(false);
    }
  }

  TempDir tmp;
  ScopedEnv local{"LOCALAPPDATA", PathToUTF8(tmp / "Local").c_str()};
  ScopedEnv roaming{"APPDATA", PathToUTF8(tmp / "Roaming").c_str()};
  fs::path lnk = tmp / "Roaming/Microsoft/Windows/Start Menu/Programs/Brevanto.lnk";

 private:
  std::optional<std::wstring> savedRun_;
};

TEST_F(Win32Install, CopiesTheProgramAndAddsAStartMenuShortcut) {
  const fs::path dir = tmp / "Local/Programs/Brevanto";
  EXPECT_EQ(installDir(), dir);
  const Location here = InstallLocation();
  EXPECT_EQ(here.program, utf8(thisProgram()));
  EXPECT_TRUE(here.outside);

  auto done = InstallProgram();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->program, dir / "Brevanto.exe");
  EXPECT_TRUE(done->copied);
  EXPECT_FALSE(done->running);
  EXPECT_EQ(ReadFile(done->program), ReadFile(thisProgram()));

  const auto shortcut = readShortcut(lnk);
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(fs::path(shortcut->target), dir / "Brevanto.exe");
  EXPECT_EQ(fs::path(shortcut->folder), dir);
  EXPECT_EQ(shortcut->description, L"Brevanto");

  auto again = InstallProgram();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->copied);  // the same bytes are there already

  auto removed = Uninstall();
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(removed->removed, (std::vector<fs::path>{lnk, dir / "Brevanto.exe"}));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(lnk));
}

TEST_F(Win32Install, WithoutLocalAppDataTheSystemsFolderForUserProgramsIsUsed) {
  ScopedEnv unset{"LOCALAPPDATA", nullptr};
  const fs::path dir = installDir();
  EXPECT_EQ(dir.filename(), "Brevanto");
  EXPECT_EQ(dir.parent_path().filename(), "Programs");
  EXPECT_TRUE(dir.is_absolute()) << PathToUTF8(dir);
}

TEST_F(Win32Install, AutostartWritesTheQuotedProgramAndCountsAnyValue) {
  ASSERT_TRUE(SetAutostart(false));
  ASSERT_TRUE(SetAutostart(false));  // removing what is not there is no error
  EXPECT_FALSE(AutostartEnabled());

  ASSERT_TRUE(SetAutostart(true));
  EXPECT_EQ(runValue(), L"\"" + thisProgram() + L"\" --background");
  EXPECT_TRUE(AutostartEnabled());

  // Edited by hand to start something else, and of the expandable kind: still on.
  setRunValue(L"\"%LOCALAPPDATA%\\elsewhere.exe\"", REG_EXPAND_SZ);
  EXPECT_TRUE(AutostartEnabled());

  auto removed = Uninstall();
  ASSERT_TRUE(removed) << removed.error().text;
  ASSERT_FALSE(removed->removed.empty());
  EXPECT_EQ(removed->removed.front(), fs::path(L"HKEY_CURRENT_USER") / kRunKey / L"Brevanto");
  EXPECT_FALSE(runValue());
  EXPECT_FALSE(AutostartEnabled());
}

TEST_F(Win32Install, RelaunchStartsTheProgramAtItsPathWithThisEnvironment) {
  // The stand-in records what it was started with and ends at once.
  const fs::path program = fs::path(thisProgram()).parent_path() / "standin" / "powershell.exe";
  ScopedEnv out{"STANDIN_OUT", PathToUTF8(tmp / "started.txt").c_str()};
  ASSERT_TRUE(Relaunch(PathToUTF8(program)));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (ReadFile(tmp / "started.txt").find("PATH set=1") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the program never ran";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(tmp / "started.txt").find("arg="), std::string::npos);  // no arguments

  const auto missing = Relaunch(PathToUTF8(tmp / "missing.exe"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("start missing.exe: ")) << missing.error().text;
}

// --- the Recycle Bin --------------------------------------------------------------------------

// Items in the Recycle Bin of the volume that holds `path`.
int64_t binItems(const fs::path& path) {
  SHQUERYRBINFO info{};
  info.cbSize = sizeof info;
  if (FAILED(SHQueryRecycleBinW(path.root_path().wstring().c_str(), &info))) return -1;
  return info.i64NumItems;
}

class Win32Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine keeps its Recycle Bin in the freedesktop trash of the Linux home, and deletes for
    // good when that has not been made yet.
    if (auto home = testkit::GetEnv("WINEHOMEDIR")) {
      std::string unix = *home;
      if (unix.starts_with("\\??\\")) unix = unix.substr(4);
      fs::create_directories(PathFromUTF8(unix) / ".local/share/Trash/files");
      fs::create_directories(PathFromUTF8(unix) / ".local/share/Trash/info");
    }
  }
  TempDir tmp;
};

TEST_F(Win32Trash, FilesAndFoldersReachTheRecycleBin) {
  const fs::path file = tmp.AddFile(PathFromUTF8("Downloads/50% off ü 名.pdf"), "pdf");
  tmp.AddFile("Downloads/project/src/main.c", "int main;");
  const fs::path folder = tmp / "Downloads/project";
  const int64_t before = binItems(file);
  ASSERT_GE(before, 0);

  ASSERT_TRUE(MoveToTrash({file, folder}));

  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(binItems(file), before + 2);  // in the Bin, not deleted; the folder as one item
}

TEST_F(Win32Trash, StopsAtTheFirstPathThatCannotGoAndNamesIt) {
  const fs::path first = tmp.AddFile("a.txt", "a");
  const fs::path missing = tmp / "gone.txt";
  const fs::path third = tmp.AddFile("c.txt", "c");

  const auto r = MoveToTrash({first, missing, third});

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("recycle gone.txt: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("cannot examine"), std::string::npos) << r.error().text;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(third));
}

TEST_F(Win32Trash, ADemoKeepsWhatItThrowsAwayInItsOwnHome) {
  const fs::path demo = tmp.AddDir("demo");
  const fs::path a = tmp.AddFile("demo/Downloads/a.txt", "1");
  const int64_t before = binItems(a);
  ASSERT_TRUE(MoveToTrash({a}, demo));
  tmp.AddFile("demo/Downloads/a.txt", "2");
  ASSERT_TRUE(MoveToTrash({a}, demo));

  EXPECT_EQ(ReadFile(demo / "Recycle Bin/a.txt"), "1");
  EXPECT_EQ(ReadFile(demo / "Recycle Bin/a.2.txt"), "2");
  EXPECT_EQ(binItems(a), before);
}

// --- notifications ----------------------------------------------------------------------------

class Win32Notify : public ::testing::Test {
 protected:
  // What the stand-in was given: each name with its values in order.
  std::map<std::string, std::vector<std::string>> recorded() {
    std::map<std::string, std::vector<std::string>> got;
    const std::string text = ReadFile(tmp / "standin.txt");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\0', at);
      const std::string entry = text.substr(at, end - at);
      const size_t eq = entry.find('=');
      got[entry.substr(0, eq)].push_back(entry.substr(eq + 1));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return got;
  }

  // The stand-in is built into "standin" beside this test binary.
  static std::string standinDir() {
    return PathToUTF8(fs::path(thisProgram()).parent_path() / "standin");
  }

  TempDir tmp;
  ScopedEnv path{"PATH", (standinDir() + ";" + testkit::GetEnv("PATH").value_or("")).c_str()};
  ScopedEnv out{"STANDIN_OUT", PathToUTF8(tmp / "standin.txt").c_str()};
};

TEST_F(Win32Notify, TitleAndMessageReachTheScriptOnlyAsData) {
  const std::string title = "Brevanto \"daily\" $env:USERNAME";
  const std::string message = "3 files ready'); Remove-Item C:\\ -Recurse; ('\n`$(calc) ü 名";
  ASSERT_TRUE(SystemShell()->Notify(title, message));

  const auto got = recorded();
  ASSERT_EQ(got.count("arg"), 1u) << ReadFile(tmp / "standin.txt");
  const auto& args = got.at("arg");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_NE(args[3].find("$env:BV_TITLE"), std::string::npos);
  EXPECT_NE(args[3].find("$env:BV_MSG"), std::string::npos);
  EXPECT_NE(args[3].find("ToastText02"), std::string::npos);
  EXPECT_EQ(args[3].find("daily"), std::string::npos);  // no text of ours in the script
  EXPECT_EQ(args[3].find("Remove-Item"), std::string::npos);
  EXPECT_EQ(got.at("BV_TITLE").at(0), title);
  EXPECT_EQ(got.at("BV_MSG").at(0), message);
  EXPECT_EQ(got.at("PATH set").at(0), "1");  // the rest of the environment goes along
}

TEST_F(Win32Notify, AFailedScriptOrAMissingPowerShellIsAnError) {
  {
    ScopedEnv fail{"STANDIN_EXIT", "3"};
    const auto r = SystemShell()->Notify("t", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "powershell: exit status 3");
  }
  ScopedEnv nowhere{"PATH", PathToUTF8(tmp / "empty").c_str()};
  const auto r = SystemShell()->Notify("t", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "start powershell: Windows PowerShell was not found on the search path");
}

TEST_F(Win32Notify, APowerShellThatHangsIsEndedAtTheShellsLimit) {
  ScopedEnv hang{"STANDIN_SLEEP_MS", "60000"};
  const auto start = std::chrono::steady_clock::now();
  const auto r = SystemShell(300ms)->Notify("t", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "powershell: did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// --- folder watches ---------------------------------------------------------------------------

TEST(Win32Watch, ANewFileIsToldOnceAndAChangeBelowIsNot) {
  TempDir tmp;
  const fs::path a = tmp.AddDir("a");
  const fs::path b = tmp.AddDir("b/deep");
  auto opened = FolderWatch::Open();
  ASSERT_TRUE(opened) << opened.error().text;
  FolderWatch& watch = **opened;
  const auto watched =
      watch.Set({PathToUTF8(a), PathToUTF8(tmp / "b"), PathToUTF8(a), PathToUTF8(tmp / "missing")});
  EXPECT_EQ(watched.count, 2u);
  EXPECT_FALSE(watched.limitReached);
  std::stop_source stop;
  EXPECT_FALSE(watch.Wait(stop.get_token(), 50ms));

  tmp.AddFile("a/new.txt", "n");
  tmp.AddFile("a/second.txt", "n");
  EXPECT_TRUE(watch.Wait(stop.get_token(), 5s));
  // The burst was taken in whole, and a change one level down is no change of a watched folder.
  tmp.AddFile("b/deep/below.txt", "n");
  EXPECT_FALSE(watch.Wait(stop.get_token(), 200ms));

  // A folder no longer listed is let go.
  EXPECT_EQ(watch.Set({PathToUTF8(tmp / "b")}).count, 1u);
  tmp.AddFile("a/after.txt", "n");
  EXPECT_FALSE(watch.Wait(stop.get_token(), 200ms));
  tmp.AddFile("b/after.txt", "n");
  EXPECT_TRUE(watch.Wait(stop.get_token(), 5s));
}

TEST(Win32Watch, AStopEndsTheWaitAtOnce) {
  TempDir tmp;
  auto opened = FolderWatch::Open();
  ASSERT_TRUE(opened);
  (*opened)->Set({PathToUTF8(tmp.Path())});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*opened)->Wait(stop.get_token(), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// --- the peer's account -----------------------------------------------------------------------

struct LoopbackPair {
  LoopbackPair() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    int len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server = accept(listener, nullptr, nullptr);
    len = sizeof addr;
    getsockname(client, reinterpret_cast<sockaddr*>(&addr), &len);
    clientPort = ntohs(addr.sin_port);
  }
  ~LoopbackPair() {
    closesocket(server);
    closesocket(client);
    closesocket(listener);
  }
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  int clientPort = 0;
};

TEST(Win32Peer, ThisUserIsTheTokensAccount) {
  const UserId me = ThisUser();
  EXPECT_TRUE(me.Text().starts_with("S-1-5-")) << me.Text();
  auto mine = ProcessOwner(GetCurrentProcessId());
  ASSERT_TRUE(mine) << mine.error().text;
  EXPECT_EQ(*mine, me);
  EXPECT_FALSE(ProcessOwner(0xFFFFFFF0u));
}

TEST(Win32Peer, TheFarEndsProcessDecidesTheAccount) {
  LoopbackPair pair;
  std::vector<std::pair<Endpoint, Endpoint>> asked;
  SetProcessLookup([&](const Endpoint& at, const Endpoint& to) -> Result<uint32_t> {
    asked.emplace_back(at, to);
    return static_cast<uint32_t>(GetCurrentProcessId());
  });
  auto owner = PeerOwner(pair.server);
  SetProcessLookup(nullptr);
  ASSERT_TRUE(owner) << owner.error().text;
  EXPECT_EQ(*owner, ThisUser());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first.ip, "127.0.0.1");
  EXPECT_EQ(asked[0].first.port, pair.clientPort);  // the client's socket, seen from its side

  // Without a replacement the system's table is asked: whatever it says (Wine lists no
  // processes), never another account.
  auto fromTable = PeerOwner(pair.server);
  if (fromTable) {
    EXPECT_EQ(*fromTable, ThisUser());
  }
}

// --- quit requests ----------------------------------------------------------------------------

// This process's session listener. Every other Brevanto process (tests running beside this one
// in the same session) has a window of the same class, and telling one of those that the session
// ends would end that process's work.
HWND ownSessionWindow() {
  // Headless (Wine in CI) the listener is a message-only window.
  for (HWND parent : {HWND{nullptr}, HWND_MESSAGE}) {
    HWND w = nullptr;
    while ((w = FindWindowExW(parent, w, L"BrevantoSession", nullptr)) != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == GetCurrentProcessId()) return w;
    }
  }
  return nullptr;
}

TEST(Win32Quit, TheSessionEndingIsAQuitRequestEvenBeforeTheWatcherExists) {
  BlockQuitSignals();
  HWND window = ownSessionWindow();
  ASSERT_NE(window, nullptr);
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000,
                                &answer),
            0);
  EXPECT_EQ(answer, TRUE);

  // The window passes the end on and holds on until the process ends (here: the test binary's).
  PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  const auto until = std::chrono::steady_clock::now() + 10s;
  DWORD_PTR ignored = 0;
  while (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 50, &ignored) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the window never took the message";
  }

  std::atomic<int> calls{0};
  {
    QuitSignalWatcher watcher([&] { ++calls; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(calls, 1);
  // Taken: a later watcher is not told again.
  QuitSignalWatcher later([&] { ++calls; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace brevanto::platform
