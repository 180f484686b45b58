#include "support/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "support/wide.h"
#else
extern char** environ;
#endif

namespace brevanto::testkit {

#ifdef _WIN32

// The C runtime keeps a copy of the environment beside the process's own, and code under test
// reads either: _wputenv_s changes the runtime's copy, SetEnvironmentVariableW the process's.
std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(got);
  return Narrow(value);
}

void SetEnv(const char* name, const char* value) {
  const std::wstring wname = Widen(name);
  const std::wstring wvalue = value ? Widen(value) : std::wstring();
  // An empty value removes a variable from the runtime's copy; the process's copy can hold one.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // Entries such as "=C:=C:\x" keep the current folder of each drive; they are no variables.
    const size_t eq = entry.find(L'=', 1);
    if (entry.front() == L'=' || eq == std::wstring::npos) continue;
    env[Narrow(entry.substr(0, eq))] = Narrow(entry.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

#else

std::optional<std::string> GetEnv(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void SetEnv(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

#endif

}  // namespace brevanto::testkit
