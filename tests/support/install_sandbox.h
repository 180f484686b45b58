// Where installing the program and starting it at login write, moved into a test's own folder for
// the life of the object, so that a test never touches the account's installed program, menu
// entries or login items. On Linux that is XDG_DATA_HOME and XDG_CONFIG_HOME; on Windows
// LOCALAPPDATA and APPDATA, and the current user's registry (HKEY_CURRENT_USER), which this
// process then sees as a scratch key of its own, deleted at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "support/env.h"

namespace brevanto::testkit {

class InstallSandbox {
 public:
  explicit InstallSandbox(std::filesystem::path root);
  ~InstallSandbox();
  InstallSandbox(const InstallSandbox&) = delete;
  InstallSandbox& operator=(const InstallSandbox&) = delete;

  // Where an install puts the program.
  std::filesystem::path Program() const;
  // Whether starting at login is on: the autostart entry, or the Run value, exists.
  bool AutostartOn() const;
  // From here on, turning starting at login on fails (off still works: nothing is there).
  void BlockAutostart();
  // From here on, the install folder cannot be made.
  void BlockInstall();

 private:
  void set(const char* name, const std::filesystem::path& value);

  std::filesystem::path root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
#ifdef _WIN32
  void* scratch_ = nullptr;  // the key HKEY_CURRENT_USER stands for meanwhile
#endif
};

}  // namespace brevanto::testkit
