// Small Win32 helpers shared by the desktop facilities' *_win32.cpp files: UTF-8 and UTF-16,
// error texts, owned handles, and starting a program the quiet way.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brevanto::platform {

// UTF-16 of UTF-8 text and back. Invalid sequences become U+FFFD.
std::wstring WideFromUTF8(std::string_view text);
std::string UTF8FromWide(std::wstring_view text);

// "context: the system's message" for a Win32 error code.
Error FromWin32(DWORD code, std::string_view context);
// The same for an HRESULT of a COM call.
Error FromHResult(HRESULT hr, std::string_view context);

// A kernel handle, closed when its owner goes. Move-only.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset() {
    if (h_ != nullptr) ::CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted for a command line as CommandLineToArgvW and the C runtime read it back:
// left bare when it holds no space, tab or double quote, else in double quotes with the
// backslashes before a quote doubled.
std::wstring QuoteArgument(std::wstring_view arg);

// The full path of `name` (for example L"powershell.exe") in the first folder of PATH that holds
// it; empty when none does. The current folder is not searched.
std::wstring FindOnPath(std::wstring_view name);

// The full path of a program in the system folder (L"rundll32.exe") or the Windows folder
// (L"explorer.exe").
std::wstring SystemProgram(std::wstring_view name);
std::wstring WindowsProgram(std::wstring_view name);

// How a program is started.
struct StartOptions {
  bool hidden = false;  // SW_HIDE and CREATE_NO_WINDOW, so no window or console flashes
  // Variables set for the child on top of this process's environment (replacing ones of the
  // same name).
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  // The child gets only `environment`, none of this process's.
  bool onlyThisEnvironment = false;
  // The child's standard output and error; the null device when not given. Must be inheritable.
  HANDLE output = nullptr;
  // Further inheritable handles the child is given (their values reach it some other way, for
  // example on its command line).
  std::vector<HANDLE> inherit;
  // Creation flags besides the ones the options above imply (CREATE_SUSPENDED, ...).
  DWORD flags = 0;
};

// A started process: its handle, its first thread's handle and its id.
struct Started {
  OwnedHandle process;
  OwnedHandle thread;
  DWORD id = 0;
};

// Starts `program` (a full path) with `args` (the first of which is the program's name as the
// child sees it). The child inherits no handle of this process but its standard streams, which
// are the null device unless `output` is given, and those in `inherit`. "start NAME: reason" when
// it cannot be started.
Result<Started> StartProgram(const std::wstring& program, const std::vector<std::wstring>& args,
                             const StartOptions& options);

// Waits for a process to end, `limit` at most, and answers its exit code. One that takes
// longer is ended: "NAME: did not finish within N seconds".
Result<DWORD> WaitForExit(HANDLE process, std::string_view name, std::chrono::milliseconds limit);

}  // namespace brevanto::platform
