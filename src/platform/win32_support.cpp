#include "platform/win32_support.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "platform/shell_internal.h"

namespace brevanto::platform {

std::wstring WideFromUTF8(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string UTF8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = UTF8FromWide(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // The system's messages end in a full stop and a line break.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

bool equalNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `overrides` put in place of variables of the same names,
// sorted without regard to case as Windows keeps an environment block, double-NUL-terminated.
std::wstring environmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& overrides,
                              bool inherit) {
  std::vector<std::wstring> vars;
  wchar_t* env = inherit ? ::GetEnvironmentStringsW() : nullptr;
  if (env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      const std::wstring_view var(p);
      // Names may start with "=" (the per-drive current folders): look for "=" after the first.
      const size_t eq = var.find(L'=', 1);
      const std::wstring_view name = var.substr(0, eq);
      const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const auto& o) { return equalNoCase(o.first, name); });
      if (!replaced) vars.emplace_back(var);
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : overrides) vars.push_back(name + L"=" + value);
  std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& v : vars) {
    block += v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Error FromWin32(DWORD code, std::string_view context) {
  return Error{Errc::Internal, std::string(context) + ": " + systemMessage(code)};
}

Error FromHResult(HRESULT hr, std::string_view context) {
  // Win32 errors wrapped in an HRESULT have the system's own message; others are shown in hex.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return FromWin32(HRESULT_CODE(hr), context);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = systemMessage(static_cast<DWORD>(hr));
  if (text.starts_with("error ")) text = std::string("error ") + hex;
  return Error{Errc::Internal, std::string(context) + ": " + text};
}

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring FindOnPath(std::wstring_view name) {
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // Only full paths: a relative entry would search wherever the process happens to run.
    if (dir.size() < 3 || !(dir[1] == L':' || (dir[0] == L'\\' && dir[1] == L'\\'))) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    const std::wstring candidate = dir + std::wstring(name);
    const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return {};
}

std::wstring SystemProgram(std::wstring_view name) {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring(name);
  return std::wstring(dir, n) + L"\\" + std::wstring(name);
}

std::wstring WindowsProgram(std::wstring_view name) {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring(name);
  return std::wstring(dir, n) + L"\\" + std::wstring(name);
}

Result<Started> StartProgram(const std::wstring& program, const std::vector<std::wstring>& args,
                             const StartOptions& options) {
  std::wstring shown = program.substr(program.find_last_of(L"\\/") + 1);
  const std::string context = "start " + UTF8FromWide(shown);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr));
  if (!null.Valid()) return tl::unexpected(FromWin32(::GetLastError(), context));
  HANDLE out = options.output != nullptr ? options.output : null.Get();

  // Only the standard streams pass to the child, whatever else this process holds inheritable.
  std::vector<HANDLE> inherited{null.Get()};
  if (out != null.Get()) inherited.push_back(out);
  for (HANDLE h : options.inherit) {
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return tl::unexpected(FromWin32(::GetLastError(), context));
  }
  const bool listed =
      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  const DWORD listErr = ::GetLastError();
  if (!listed) {
    ::DeleteProcThreadAttributeList(attrs);
    return tl::unexpected(FromWin32(listErr, context));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null.Get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  DWORD flags = options.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (options.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  std::wstring commandLine;
  for (const auto& a : args) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += QuoteArgument(a);
  }
  std::wstring env;
  if (!options.environment.empty() || options.onlyThisEnvironment) {
    env = environmentBlock(options.environment, !options.onlyThisEnvironment);
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok =
      ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                       env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return tl::unexpected(FromWin32(err, context));
  Started started;
  started.process = OwnedHandle(pi.hProcess);
  started.thread = OwnedHandle(pi.hThread);
  started.id = pi.dwProcessId;
  return started;
}

Result<DWORD> WaitForExit(HANDLE process, std::string_view name, std::chrono::milliseconds limit) {
  const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  if (waited == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 1);
    // Bounded too: a process the system is slow to end must not hold this one.
    ::WaitForSingleObject(process, 5000);
    return Fail(shell_internal::DidNotFinish(name, limit));
  }
  if (waited != WAIT_OBJECT_0) {
    return tl::unexpected(FromWin32(::GetLastError(), "wait " + std::string(name)));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return tl::unexpected(FromWin32(::GetLastError(), "wait " + std::string(name)));
  }
  return code;
}

}  // namespace brevanto::platform
