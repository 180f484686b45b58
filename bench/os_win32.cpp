// What the benchmarks take from Windows: the process memory counters (working set), process times,
// CreateProcessW for other programs, FindFirstFileExW for the bare walk.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/path_utf8.h"

namespace brevanto::bench {
namespace {

PROCESS_MEMORY_COUNTERS memoryOf(HANDLE process) {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof(pmc);
  if (!::GetProcessMemoryInfo(process, &pmc, sizeof(pmc))) pmc = PROCESS_MEMORY_COUNTERS{};
  return pmc;
}

// User and system time of a process in seconds.
double cpuSecondsOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

std::wstring wide(const std::string& text) { return platform::PathFromUTF8(text).native(); }

// One argument quoted as CommandLineToArgvW reads it back: backslashes are literal except before
// a quote, where they are doubled along with the quote's own escape.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

int64_t walk(const std::wstring& folder) {
  WIN32_FIND_DATAW fd{};
  const std::wstring pattern = folder + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int64_t entries = 0;
  std::vector<std::wstring> subfolders;
  do {
    const std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    ++entries;
    // A folder link or junction is a reparse point: counted, not followed.
    const DWORD a = fd.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      subfolders.push_back(folder + L"\\" + std::wstring(name));
    }
  } while (::FindNextFileW(find, &fd));
  ::FindClose(find);
  for (const auto& sub : subfolders) entries += walk(sub);
  return entries;
}

}  // namespace

long long CurrentRSSBytes() {
  return static_cast<long long>(memoryOf(::GetCurrentProcess()).WorkingSetSize);
}

long long PeakRSSBytes() {
  return static_cast<long long>(memoryOf(::GetCurrentProcess()).PeakWorkingSetSize);
}

bool ResetHighWaterRSS() { return false; }

long long HighWaterRSSBytes() { return PeakRSSBytes(); }

double ProcessCPUSeconds() { return cpuSecondsOf(::GetCurrentProcess()); }

ChildRun RunQuiet(const std::vector<std::string>& argv) {
  ChildRun run;
  if (argv.empty()) return run;
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, wide(a));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = null;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const auto start = std::chrono::steady_clock::now();
  // Found on the search path with ".exe" added, as a command prompt would.
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  if (!started) return run;
  ::CloseHandle(pi.hThread);
  // Bounded, so that a program that never ends cannot hold the benchmark for good.
  if (::WaitForSingleObject(pi.hProcess, 10 * 60 * 1000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
    ::CloseHandle(pi.hProcess);
    return run;
  }
  run.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  DWORD code = 1;
  run.ok = ::GetExitCodeProcess(pi.hProcess, &code) && code == 0;
  run.cpuMs = cpuSecondsOf(pi.hProcess) * 1000;
  run.peakRSS = static_cast<long long>(memoryOf(pi.hProcess).PeakWorkingSetSize);
  ::CloseHandle(pi.hProcess);
  return run;
}

int64_t BareWalk(const std::filesystem::path& folder) { return walk(folder.native()); }

}  // namespace brevanto::bench
