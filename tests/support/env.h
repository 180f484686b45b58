// The environment of the test process: read, set and unset variables, and override one for the
// life of an object. Names and values are UTF-8 on every system.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brevanto::testkit {

// The value of a variable, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

// Sets a variable; a null value removes it.
void SetEnv(const char* name, const char* value);

// Every variable of this process.
std::map<std::string, std::string> Environment();

// Sets (or, with a null value, removes) an environment variable for the life of the object and
// restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), old_(GetEnv(name)) {
    SetEnv(name, value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  // A path is set as its UTF-8 text.
  ScopedEnv(const char* name, const std::filesystem::path& value)
      : ScopedEnv(name, pathText(value)) {}
  ~ScopedEnv() { SetEnv(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static std::string pathText(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brevanto::testkit
