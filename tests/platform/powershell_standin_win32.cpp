// Stands in for powershell.exe when it comes first on the search path: writes the arguments it
// was given and the BV_ variables of its environment, each as "NAME=VALUE" ended by a NUL (values
// may hold line breaks), in UTF-8 to the file STANDIN_OUT names, and exits with STANDIN_EXIT (0
// when unset) after STANDIN_SLEEP_MS milliseconds (none when unset).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"<unset>";
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring text;
  for (int i = 1; i < argc; ++i) text += L"arg=" + std::wstring(argv[i]) + L'\0';
  text += L"BV_TITLE=" + variable(L"BV_TITLE") + L'\0';
  text += L"BV_MSG=" + variable(L"BV_MSG") + L'\0';
  text += L"PATH set=" + std::to_wstring(variable(L"PATH") != L"<unset>") + L'\0';
  const int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), len,
                      nullptr, nullptr);
  if (FILE* f = _wfopen(variable(L"STANDIN_OUT").c_str(), L"wb")) {
    std::fwrite(utf8.data(), 1, utf8.size(), f);
    std::fclose(f);
  }
  if (const std::wstring sleep = variable(L"STANDIN_SLEEP_MS"); sleep != L"<unset>") {
    Sleep(static_cast<DWORD>(_wtoi(sleep.c_str())));
  }
  const std::wstring code = variable(L"STANDIN_EXIT");
  return code == L"<unset>" ? 0 : _wtoi(code.c_str());
}
