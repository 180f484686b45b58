// A home with a Bin in a temporary folder and a mover for it, and what a test reads back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/mover.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

inline std::vector<std::string> logLines(const std::filesystem::path& bin) {
  std::vector<std::string> lines;
  std::string text = ReadFile(bin / "_moved.csv");
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Whether anything is at `p`, a link (even a dangling one) included: asked of the system, since
// mingw's library follows links on Windows.
inline bool present(const std::filesystem::path& p) { return platform::LStat(p).has_value(); }

class MoverTest : public ::testing::Test {
 protected:
  MoverTest()
      : home_(dir_.AddDir("home")),
        mover_(home_, home_ / "Brevanto Bin", [] { return FromUnixSeconds(1714551630); }) {}

  std::filesystem::path bin() const { return home_ / "Brevanto Bin"; }

  TempDir dir_;
  std::filesystem::path home_;
  Mover mover_;
};

}  // namespace brevanto::testkit
