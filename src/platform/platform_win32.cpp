#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <optional>

#include "platform/platform.h"

#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/win32_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return PathToUTF8(p); }

// An environment variable as Unicode text: the narrow environment is in the system's code page,
// which cannot hold every user name.
std::wstring envWide(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

Result<fs::path> knownFolder(REFKNOWNFOLDERID id, std::string_view what) {
  wchar_t* raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return tl::unexpected(FromHResult(hr, "the " + std::string(what) + " folder cannot be found"));
  }
  fs::path p(raw);
  ::CoTaskMemFree(raw);
  return p;
}

// The folder an environment variable names, when it names an absolute one; the known folder
// otherwise. The variables are what the system sets for every process from the same folders, and
// what a test (or the person) can point elsewhere.
Result<fs::path> envOrKnown(const wchar_t* var, REFKNOWNFOLDERID id, std::string_view what) {
  const std::wstring value = envWide(var);
  if (!value.empty()) {
    fs::path p(value);
    if (p.is_absolute()) return p;
  }
  return knownFolder(id, what);
}

}  // namespace

Result<fs::path> HomeDir() { return envOrKnown(L"USERPROFILE", FOLDERID_Profile, "home"); }

Result<fs::path> UserConfigDir() {
  return envOrKnown(L"APPDATA", FOLDERID_RoamingAppData, "application data");
}

// --- access ------------------------------------------------------------------------------------

Result<std::wstring> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return LastError("the account of this process");
  }
  std::vector<char> buf(256);
  DWORD need = 0;
  BOOL ok =
      ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need);
  if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(need);
    ok = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need);
  }
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return WinError(err, "the account of this process");
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return LastError("the account of this process");
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

Result<PrivateSecurity> PrivateSecurity::Make() {
  auto sid = CurrentUserSid();
  if (!sid) return tl::unexpected(sid.error());
  // Protected ("P"): nothing is inherited from the parent folder. One entry: full access for this
  // user, passed on to files and folders made inside ("OICI").
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return LastError("a private access list");
  }
  return PrivateSecurity(sd);
}

PrivateSecurity::~PrivateSecurity() {
  if (sd_ != nullptr) ::LocalFree(sd_);
}

Result<void> PrivateSecurity::ApplyTo(HANDLE h, const fs::path& path) const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted)) {
    return LastError("chmod " + shown(path));
  }
  const DWORD err = ::SetSecurityInfo(
      h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return WinError(err, "chmod " + shown(path));
  return {};
}

namespace {

// Creates one folder, private (an access list for this user alone, which what is made inside
// inherits) or with what its parent passes on.
Result<void> makeOne(const fs::path& dir, Access access) {
  std::optional<PrivateSecurity> security;
  if (access == Access::Private) {
    auto made = PrivateSecurity::Make();
    if (!made) return tl::unexpected(made.error());
    security.emplace(std::move(*made));
  }
  if (::CreateDirectoryW(dir.c_str(), security ? security->Attributes() : nullptr)) return {};
  const DWORD err = ::GetLastError();
  // Another process may have made it in the meantime.
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return WinError(ERROR_DIRECTORY, "mkdir " + shown(dir));
  }
  return WinError(err, "mkdir " + shown(dir));
}

}  // namespace

Result<void> MakeDirs(const fs::path& dir, Access access) {
  if (dir.empty()) return Fail("mkdir: empty path");
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return WinError(ERROR_DIRECTORY, "mkdir " + shown(dir));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, access); !r) return r;
  }
  return makeOne(dir, access);
}

Result<void> MakePrivateDir(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, Access::Shared); !r) return r;
  }
  if (auto r = makeOne(dir, Access::Private); !r && r.error().code == Errc::NotFound) return r;
  // Opened without following a link, and checked through that handle, so what is checked is what
  // gets its access list changed.
  FileHandle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return LastError("open " + shown(dir));
  auto info = InfoOfHandle(h.Native(), dir);
  if (!info) return tl::unexpected(info.error());
  if (info->type != FileType::Directory) {
    return Fail(shown(dir) + ": not a folder of its own (a link or a file is in its place)");
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = ::GetSecurityInfo(h.Native(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      &owner, nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return WinError(err, "stat " + shown(dir));
  wchar_t* ownerText = nullptr;
  std::wstring ownerSid;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &ownerText)) {
    ownerSid = ownerText;
    ::LocalFree(ownerText);
  }
  ::LocalFree(sd);
  auto me = CurrentUserSid();
  if (!me) return tl::unexpected(me.error());
  if (ownerSid != *me) return Fail(shown(dir) + ": the folder belongs to another user");
  auto security = PrivateSecurity::Make();
  if (!security) return tl::unexpected(security.error());
  return security->ApplyTo(h.Native(), dir);
}

// --- whole files -------------------------------------------------------------------------------

namespace {

Result<void> writePrivate(const fs::path& path, std::string_view data, bool sync) {
  auto security = PrivateSecurity::Make();
  if (!security) return tl::unexpected(security.error());
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ,
                                security->Attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file.Valid()) return LastError("open " + shown(path));
  // A file left over from an earlier run keeps its old access list through CREATE_ALWAYS. Best
  // effort, as on other systems.
  (void)security->ApplyTo(file.Native(), path);
  auto written = WriteAll(file.Native(), data, path);
  if (written && sync && !::FlushFileBuffers(file.Native())) {
    written = LastError("sync " + shown(path));
  }
  return written;
}

}  // namespace

Result<void> WritePrivateFile(const fs::path& path, std::string_view data) {
  return writePrivate(path, data, false);
}

Result<void> ReplaceFileDurably(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += L".tmp";
  if (auto w = writePrivate(tmp, data, true); !w) return w;
  // WRITE_THROUGH: the call returns once the rename is on the disk, which is what flushing the
  // folder does elsewhere.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename " + shown(tmp) + " " + shown(path));
  }
  return {};
}

Result<void> RenameReplace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return LastError("rename " + shown(from) + " " + shown(to));
  }
  return {};
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.Valid()) return LastError("open " + shown(path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.Native(), buf, sizeof buf, &n, nullptr)) {
      return LastError("read " + shown(path));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// --- the computer ------------------------------------------------------------------------------

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
  return UTF8FromWide(std::wstring_view(buf, size));
}

bool StdoutTakesColours() {
  if (!envWide(L"NO_COLOR").empty()) return false;
  if (envWide(L"TERM") == L"dumb") return false;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Only a console has a mode; a redirected stream has none.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Consoles before Windows 10 do not take the escape codes, and refuse the mode.
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string_view OSName() { return "Windows"; }

// --- listener ----------------------------------------------------------------------------------

namespace {

Result<void> startWinsock() {
  static std::once_flag once;
  static int started = 0;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return WinError(static_cast<DWORD>(started), "start the network");
  return {};
}

}  // namespace

Result<Listener> ListenTCP4(int port) {
  const std::string where = "listen tcp 0.0.0.0:" + std::to_string(port);
  if (port < 0 || port > 65535) return Fail(where + ": invalid port");
  if (auto r = startWinsock(); !r) return FailWrapped(where, r.error());
  // Overlapped, as the HTTP server's completion port needs, and never inherited by the programs
  // this process starts (they would keep the port open).
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return WinError(static_cast<DWORD>(::WSAGetLastError()), where + ": socket");
  }
  SocketHandle socket(static_cast<NativeSocket>(s));
  // Without it another program could bind the same port with SO_REUSEADDR and take connections
  // meant for this one. (Windows' SO_REUSEADDR is that permission, not the TIME_WAIT rule of
  // other systems, which Windows applies by itself.)
  const BOOL one = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                     sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return WinError(static_cast<DWORD>(::WSAGetLastError()), where + ": bind");
  }
  if (::listen(s, SOMAXCONN) != 0) {
    return WinError(static_cast<DWORD>(::WSAGetLastError()), where + ": listen");
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  int actual = port;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    actual = ntohs(bound.sin_port);
  }
  return Listener(std::move(socket), actual);
}

}  // namespace brevanto::platform
