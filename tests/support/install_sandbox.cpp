#include "support/install_sandbox.h"

#include <fstream>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brevanto::testkit {

namespace fs = std::filesystem;

namespace {

// A file where a folder is wanted: nothing can be made below it.
fs::path blockingFile(const fs::path& root, const char* name) {
  fs::path file = root / name;
  std::ofstream(file) << "a file, not a folder";
  return file;
}

#ifdef _WIN32
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring scratchName() {
  return L"Software\\Brevanto tests\\" + std::to_wstring(::GetCurrentProcessId());
}
#endif

}  // namespace

void InstallSandbox::set(const char* name, const fs::path& value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

#ifdef _WIN32

InstallSandbox::InstallSandbox(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "Local");
  fs::create_directories(root_ / "Roaming");
  set("LOCALAPPDATA", root_ / "Local");
  set("APPDATA", root_ / "Roaming");
  HKEY key = nullptr;
  ::RegDeleteTreeW(HKEY_CURRENT_USER, scratchName().c_str());  // a crashed run's leftovers
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, scratchName().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
    scratch_ = key;
    ::RegOverridePredefKey(HKEY_CURRENT_USER, key);
  }
}

InstallSandbox::~InstallSandbox() {
  if (scratch_ != nullptr) {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegCloseKey(static_cast<HKEY>(scratch_));
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratchName().c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Brevanto tests");  // only when empty
  }
  while (!env_.empty()) env_.pop_back();
}

fs::path InstallSandbox::Program() const {
  return root_ / "Local" / "Programs" / "Brevanto" / "Brevanto.exe";
}

bool InstallSandbox::AutostartOn() const {
  if (scratch_ == nullptr) return false;
  return ::RegGetValueW(static_cast<HKEY>(scratch_), kRunKey, L"Brevanto",
                        RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

void InstallSandbox::BlockAutostart() {
  if (scratch_ == nullptr) return;
  // Below a volatile key only volatile keys can be made, and the Run key is not one.
  const auto scratch = static_cast<HKEY>(scratch_);
  ::RegDeleteTreeW(scratch, L"Software");
  HKEY key = nullptr;
  if (::RegCreateKeyExW(scratch, L"Software", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
    ::RegCloseKey(key);
  }
}

void InstallSandbox::BlockInstall() { set("LOCALAPPDATA", blockingFile(root_, "local-blocked")); }

#else

InstallSandbox::InstallSandbox(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "xdg-data");
  fs::create_directories(root_ / "xdg-config");
  set("XDG_DATA_HOME", root_ / "xdg-data");
  set("XDG_CONFIG_HOME", root_ / "xdg-config");
}

InstallSandbox::~InstallSandbox() {
  while (!env_.empty()) env_.pop_back();
}

fs::path InstallSandbox::Program() const { return root_ / "xdg-data" / "brevanto" / "brevanto"; }

bool InstallSandbox::AutostartOn() const {
  return fs::exists(root_ / "xdg-config" / "autostart" / "brevanto.desktop");
}

void InstallSandbox::BlockAutostart() {
  set("XDG_CONFIG_HOME", blockingFile(root_, "config-blocked"));
}

void InstallSandbox::BlockInstall() { set("XDG_DATA_HOME", blockingFile(root_, "data-blocked")); }

#endif

}  // namespace brevanto::testkit
