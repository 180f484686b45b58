// Brevanto.exe's manifest at work: this test binary carries the same resources as the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The C library's narrow file functions pass names through the active code page: with the
// manifest's UTF-8 code page, a UTF-8 name reaches the disk as the characters it spells, not as
// one character per byte.
TEST(Manifest, NarrowFileNamesAreReadAsUTF8) {
  const fs::path folder =
      fs::temp_directory_path() / ("brevanto-manifest-" + std::to_string(std::random_device{}()));
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string name = "f\xc3\xbc\xe5\x90\x8d.txt";  // "fü名.txt"
  {
    std::ofstream out((folder.string() + "\\" + name).c_str());
    ASSERT_TRUE(out.good());
    out << "x";
  }
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().wstring());
  }
  fs::remove_all(folder, ec);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], L"f\u00fc\u540d.txt");
}

}  // namespace
