#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace {

// Whether a standard handle leads somewhere: a file, a pipe or a console handed to the program.
bool leadsSomewhere(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

UINT previousOutputCP = 0;

void restoreOutputCP() {
  if (previousOutputCP != 0) ::SetConsoleOutputCP(previousOutputCP);
}

}  // namespace

void UseParentConsole() {
  const bool out = leadsSomewhere(STD_OUTPUT_HANDLE);
  const bool err = leadsSomewhere(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) {
    (void)std::freopen("CONOUT$", "w", stdout);
  }
  if (!err) {
    (void)std::freopen("CONOUT$", "w", stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  // The texts are UTF-8; the console shows them as such while this program writes to it.
  previousOutputCP = ::GetConsoleOutputCP();
  if (previousOutputCP != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restoreOutputCP);
  } else {
    previousOutputCP = 0;
  }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(UTF8FromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace brevanto::platform
