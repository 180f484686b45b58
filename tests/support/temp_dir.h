// A temporary folder removed at the end of the test, with helpers to build files inside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/env.h"
#include "support/zone.h"

namespace brevanto::testkit {

// The path named by UTF-8 text. A path built from a narrow string is read in the system's code
// page on Windows, so names such as "ü 名.txt" in a test go through here.
inline std::filesystem::path U8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path.
inline std::string U8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A new, empty folder inside `parent`, made by this call alone (a random name, created where no
// entry is yet), readable only by its owner.
inline std::filesystem::path MakeUniqueDir(const std::filesystem::path& parent,
                                           std::string_view prefix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 10; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::error_code ec;
    const auto path = parent / name;
    // create_directory answers false when the name was taken, so a folder made by someone else
    // between two runs is never shared.
    if (std::filesystem::create_directory(path, ec)) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      return path;
    }
    if (ec)
      throw std::runtime_error("cannot make a folder in " + parent.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free folder name in " + parent.string());
}

class TempDir {
 public:
  TempDir() : path_(MakeUniqueDir(std::filesystem::temp_directory_path(), "brevanto-test-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  std::filesystem::path operator/(const char* rel) const { return path_ / U8Path(rel); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / U8Path(rel); }

  // Writes a file (and its parent folders) relative to the folder.
  std::filesystem::path AddFile(const std::filesystem::path& rel, const std::string& bytes = {}) {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path AddFile(const char* rel, const std::string& bytes = {}) {
    return AddFile(U8Path(rel), bytes);
  }
  std::filesystem::path AddFile(const std::string& rel, const std::string& bytes = {}) {
    return AddFile(U8Path(rel), bytes);
  }

  std::filesystem::path AddDir(const std::filesystem::path& rel) {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  std::filesystem::path AddDir(const char* rel) { return AddDir(U8Path(rel)); }
  std::filesystem::path AddDir(const std::string& rel) { return AddDir(U8Path(rel)); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brevanto::testkit
