#include <windows.h>

#include <memory>

#include "platform/win32_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;
namespace {

// An argument after the program's name, as the C runtime and CommandLineToArgvW read it back:
// inside quotes, backslashes are literal except before a quote, where each pair is one backslash
// and an odd one escapes the quote.
void appendArgument(const std::wstring& arg, std::wstring& out) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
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
  // The closing quote must not be escaped by the backslashes before it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

}  // namespace

std::wstring commandLineOf(const std::vector<std::string>& argv) {
  std::wstring out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::wstring arg = wideText(argv[i]);
    if (i == 0) {
      // The program's name is read up to the next quote, without escapes; a name cannot hold a
      // quote, so quoting it whole is always right.
      out += L'"';
      out += arg;
      out += L'"';
      continue;
    }
    out += L' ';
    appendArgument(arg, out);
  }
  return out;
}

Result<fs::path> programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("the program's own path");
    // A path that filled the buffer may have been cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<PROCESS_INFORMATION> spawnHidden(const std::vector<std::string>& argv, DWORD flags) {
  if (argv.empty()) return Fail("start: nothing to start");
  const std::string what = "start " + argv[0];
  if (argv[0].find('"') != std::string::npos) return Fail(what + ": a program name holds no quote");

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  FileHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                nullptr));
  if (!null.Valid()) return lastError(what + ": open NUL");

  // The child inherits the null device for its standard streams and no other handle of this
  // process, whatever else happens to be inheritable (a socket, the log file).
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> storage(new char[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return lastError(what + ": attributes");
  }
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  HANDLE inherited[] = {null.Native()};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return lastError(what + ": attributes");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null.Native();
  si.StartupInfo.hStdOutput = null.Native();
  si.StartupInfo.hStdError = null.Native();
  si.lpAttributeList = attributes;

  std::wstring commandLine = commandLineOf(argv);
  // A full path is started as it is; a bare name is looked up as the system does.
  const std::wstring program = wideText(argv[0]);
  const bool fullPath = fs::path(program).is_absolute();
  PROCESS_INFORMATION pi{};
  // Its own process group: a console's Ctrl-C is not meant for it.
  const DWORD creation = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                         EXTENDED_STARTUPINFO_PRESENT | flags;
  if (!::CreateProcessW(fullPath ? program.c_str() : nullptr, commandLine.data(), nullptr, nullptr,
                        TRUE, creation, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return lastError(what);
  }
  return pi;
}

}  // namespace brevanto::platform
