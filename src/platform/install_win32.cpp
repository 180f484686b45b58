// Installing for the current user without administrator rights: the program goes to
// %LOCALAPPDATA%\Programs\Brevanto\Brevanto.exe, the Start Menu lists it through a shortcut in
// %APPDATA%\Microsoft\Windows\Start Menu\Programs, and the per-user Run key starts it at login.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string_view>

#include "base/env.h"
#include "platform/files.h"
#include "platform/install.h"
#include "platform/install_internal.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace fs = std::filesystem;
using install_internal::InstallFolder;
using install_internal::ProgramPath;
using install_internal::SameContent;

namespace {

constexpr std::wstring_view kProgramName = L"Brevanto.exe";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"Brevanto";
constexpr std::wstring_view kBackgroundFlag = L"--background";

// A folder the system knows by id; empty when it cannot say.
fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw)) && raw != nullptr) {
    out = fs::path(raw);
  }
  ::CoTaskMemFree(raw);
  return out;
}

// An environment variable as a path; empty when unset or not a full path.
fs::path envFolder(const char* name) {
  const fs::path p = PathFromUTF8(EnvText(name));
  return p.is_absolute() ? p.lexically_normal() : fs::path();
}

}  // namespace

// %LOCALAPPDATA%\Programs, else the folder the system keeps per-user programs in, else the home
// folder's AppData\Local\Programs. The environment comes first so that a changed one takes effect
// at once (and a test can point it elsewhere).
Result<fs::path> install_internal::InstallFolder() {
  if (fs::path local = envFolder("LOCALAPPDATA"); !local.empty()) {
    return local / L"Programs" / L"Brevanto";
  }
  if (fs::path programs = knownFolder(FOLDERID_UserProgramFiles); !programs.empty()) {
    return programs / L"Brevanto";
  }
  auto home = HomeDir();
  if (!home) return tl::unexpected(home.error());
  return *home / L"AppData" / L"Local" / L"Programs" / L"Brevanto";
}

namespace {

Result<fs::path> shortcutPath() {
  fs::path roaming = envFolder("APPDATA");
  if (roaming.empty()) roaming = knownFolder(FOLDERID_RoamingAppData);
  if (roaming.empty()) return Fail("the roaming application data folder cannot be found");
  return roaming / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Brevanto.lnk";
}

}  // namespace

// The running program's full path.
Result<fs::path> install_internal::ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return tl::unexpected(FromWin32(::GetLastError(), "the program's own path"));
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

// COM for the calling thread, for as long as this object lives. A thread that already runs COM
// in the other apartment model keeps it; the shell link works in both.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT Code() const { return hr_; }

 private:
  HRESULT hr_;
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  void** Out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// The Start Menu shortcut: the installed program, started in its folder.
Result<void> writeShortcut(const fs::path& lnk, const fs::path& program) {
  ComScope com;
  if (!com.Usable()) return tl::unexpected(FromHResult(com.Code(), "shortcut"));
  ComPtr<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.Out());
  if (FAILED(hr)) return tl::unexpected(FromHResult(hr, "shortcut"));
  const std::wstring target = program.wstring();
  const std::wstring folder = program.parent_path().wstring();
  if (FAILED(hr = link->SetPath(target.c_str())) ||
      FAILED(hr = link->SetWorkingDirectory(folder.c_str())) ||
      FAILED(hr = link->SetDescription(L"Brevanto")) ||
      FAILED(hr = link->SetIconLocation(target.c_str(), 0))) {
    return tl::unexpected(FromHResult(hr, "shortcut"));
  }
  ComPtr<IPersistFile> file;
  if (FAILED(hr = link->QueryInterface(IID_IPersistFile, file.Out()))) {
    return tl::unexpected(FromHResult(hr, "shortcut"));
  }
  if (auto made = MakeDirs(lnk.parent_path(), Access::Shared); !made) return made;
  const std::wstring where = lnk.wstring();
  if (FAILED(hr = file->Save(where.c_str(), TRUE))) {
    return tl::unexpected(FromHResult(hr, "save " + PathToUTF8(lnk)));
  }
  return {};
}

// Removes a file; a missing one is no error. Answers whether there was one.
Result<bool> removeFile(const fs::path& path) {
  if (::DeleteFileW(path.wstring().c_str())) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return tl::unexpected(FromWin32(err, "remove " + PathToUTF8(path)));
}

// A program that runs cannot be deleted or overwritten, but it can be renamed: the running copy
// moves aside under a name of its own, and the system removes it at the next start when it may.
Result<void> moveAside(const fs::path& program, const fs::path& aside) {
  if (!::MoveFileExW(program.wstring().c_str(), aside.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return tl::unexpected(FromWin32(::GetLastError(), "move " + PathToUTF8(program) + " aside"));
  }
  (void)::MoveFileExW(aside.wstring().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return {};
}

fs::path asideName(const fs::path& dir) {
  return dir / (L".Brevanto." + std::to_wstring(::GetCurrentProcessId()) + L".old");
}

// Copies left aside by earlier installs whose programs have ended since.
void removeOldCopies(const fs::path& dir) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = (dir / L".Brevanto.*.old").wstring();
  HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    (void)::DeleteFileW((dir / found.cFileName).wstring().c_str());
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
}

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

Result<void> openRunKey(RegKey& key, REGSAM access, bool create) {
  const LSTATUS rc = create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access,
                                                nullptr, key.Out(), nullptr)
                            : ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, key.Out());
  if (rc != ERROR_SUCCESS) {
    return tl::unexpected(FromWin32(static_cast<DWORD>(rc), "open the Run key of the registry"));
  }
  return {};
}

}  // namespace

Result<Installation> InstallProgram() {
  auto program = ProgramPath();
  if (!program) return tl::unexpected(program.error());
  auto dir = InstallFolder();
  if (!dir) return tl::unexpected(dir.error());
  if (auto made = MakeDirs(*dir, Access::Shared); !made) return tl::unexpected(made.error());
  removeOldCopies(*dir);
  Installation done{.program = *dir / kProgramName};
  done.running = SameFile(*program, done.program);
  if (!done.running && !SameContent(*program, done.program)) {
    // The copy is made beside the target and renamed over it, so nothing ever sees half a
    // program. A copy that runs from the target keeps the file busy: it is renamed aside first.
    const fs::path tmp =
        *dir / (L".Brevanto." + std::to_wstring(::GetCurrentProcessId()) + L".new");
    auto copied = CopyNew(*program, tmp, CopyMode::Replace);
    Result<void> placed =
        copied ? RenameReplace(tmp, done.program) : Result<void>(tl::unexpected(copied.error()));
    if (copied && !placed && LStat(done.program)) {
      if (auto aside = moveAside(done.program, asideName(*dir)); aside) {
        placed = RenameReplace(tmp, done.program);
      }
    }
    if (!placed) {
      (void)::DeleteFileW(tmp.wstring().c_str());
      return tl::unexpected(placed.error());
    }
    done.copied = true;
  }
  // The shortcut is a convenience: the program runs without it.
  if (auto lnk = shortcutPath()) (void)writeShortcut(*lnk, done.program);
  return done;
}

Result<Removal> Uninstall() {
  auto dir = InstallFolder();
  if (!dir) return tl::unexpected(dir.error());
  Removal out{.program = *dir / kProgramName};
  {
    const bool was = AutostartEnabled();
    if (auto off = SetAutostart(false); !off) return tl::unexpected(off.error());
    if (was) {
      out.removed.push_back(fs::path(L"HKEY_CURRENT_USER") / kRunKey / kRunValue);
    }
  }
  if (auto lnk = shortcutPath()) {
    auto gone = removeFile(*lnk);
    if (!gone) return tl::unexpected(gone.error());
    if (*gone) out.removed.push_back(*lnk);
  }
  auto gone = removeFile(out.program);
  if (!gone) {
    // Run as the installed program itself: it moves out of the folder instead.
    auto self = ProgramPath();
    if (!self || !SameFile(*self, out.program)) return tl::unexpected(gone.error());
    auto aside = moveAside(out.program, asideName(*dir));
    if (!aside) return tl::unexpected(aside.error());
    gone = true;
  }
  if (*gone) out.removed.push_back(out.program);
  removeOldCopies(*dir);
  // The folder goes only when nothing else was put there.
  (void)::RemoveDirectoryW(dir->wstring().c_str());
  return out;
}

Result<void> Relaunch(const std::string& path) {
  StartOptions options;
  // A group of its own: a Ctrl-C in the console this copy was started from is not for it.
  options.flags = CREATE_NEW_PROCESS_GROUP;
  const std::wstring program = PathFromUTF8(path).wstring();
  auto started = StartProgram(program, {program}, options);
  if (!started) return tl::unexpected(started.error());
  return {};
}

Result<void> SetAutostart(bool on) {
  RegKey key;
  if (auto opened = openRunKey(key, KEY_QUERY_VALUE | KEY_SET_VALUE, true); !opened) {
    return opened;
  }
  if (!on) {
    const LSTATUS rc = ::RegDeleteValueW(key.Get(), kRunValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return tl::unexpected(FromWin32(static_cast<DWORD>(rc), "remove the Run value"));
    }
    return {};
  }
  auto program = ProgramPath();
  if (!program) return tl::unexpected(program.error());
  const std::wstring data = L"\"" + program->wstring() + L"\" " + std::wstring(kBackgroundFlag);
  const LSTATUS rc =
      ::RegSetValueExW(key.Get(), kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return tl::unexpected(FromWin32(static_cast<DWORD>(rc), "write the Run value"));
  }
  return {};
}

bool AutostartEnabled() {
  RegKey key;
  if (!openRunKey(key, KEY_QUERY_VALUE, false)) return false;
  DWORD size = 0;
  // A value edited to REG_EXPAND_SZ still counts; it is only read, never expanded.
  const LSTATUS rc =
      ::RegGetValueW(key.Get(), nullptr, kRunValue,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
  return rc == ERROR_SUCCESS;
}

}  // namespace brevanto::platform
