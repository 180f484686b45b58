// The parts of the Windows platform files that Wine cannot show through the interface: attribute
// words it never sets, command lines read back, access lists.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"
#include "platform/win32_io.h"
#include "platform/win32_support.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

TEST(Win32Test, ACloudPlaceholderIsToldByEitherOfItsTwoAttributeBits) {
  struct Case {
    const char* name;
    uint32_t attributes;
    bool cloud;
  } cases[] = {
      {"offline", 0x1000, true},
      {"recalled when read", 0x400000, true},
      {"both, on an archived file", 0x401020, true},
      {"a plain archived file", 0x20, false},
      {"a pinned, present cloud file (reparse point, pinned)", 0x80400, false},
      {"recall on open only", 0x40000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CloudFromAttributes(c.attributes), c.cloud);
  }
}

TEST(Win32Test, AReparsePointIsALinkUnlessItsTagSaysItHoldsTheDataItself) {
  struct Case {
    const char* name;
    DWORD attributes;
    DWORD tag;
    FileType type;
  } cases[] = {
      {"a file", 0x20, 0, FileType::Regular},
      {"a folder", 0x10, 0, FileType::Directory},
      {"a symbolic link to a folder", 0x410, 0xA000000C, FileType::Symlink},
      {"a junction", 0x410, 0xA0000003, FileType::Symlink},
      {"a symbolic link to a file", 0x420, 0xA000000C, FileType::Symlink},
      {"a folder link whose tag is not told (Wine)", 0x410, 0, FileType::Symlink},
      {"a cloud folder", 0x410, 0x9000601A, FileType::Directory},
      {"a cloud file", 0x400420, 0x9000001A, FileType::Regular},
      {"a deduplicated file", 0x420, 0x80000013, FileType::Regular},
      {"a device", 0x40, 0, FileType::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeFromAttributes(c.attributes, c.tag), c.type);
  }
}

TEST(Win32Test, EveryArgumentComesBackAsItWasWhenTheCommandLineIsRead) {
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "quote\"inside",
                                         "ends in a backslash\\",
                                         "trail\\",
                                         "backslashes before a quote\\\\\"",
                                         "\\\\server\\share",
                                         "tab\there",
                                         "\"",
                                         "\\\"",
                                         "\xC3\xBC \xE5\x90\x8D",
                                         "a \"quoted\" word",
                                         "& | < > ^ %PATH%"};
  std::vector<std::string> argv = {"C:\\Program Files\\Brevanto\\Brevanto.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A command line as StartProgram joins it.
  std::wstring line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(WideFromUTF8(a));
  }
  int n = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(UTF8FromWide(parsed[i]));
  ::LocalFree(parsed);
  EXPECT_EQ(back, argv);
}

TEST(Win32Test, FileTimesConvertBothWaysAtTheirOwnPrecision) {
  for (const int64_t ns :
       {int64_t{0}, int64_t{1'600'000'000'123'456'700}, int64_t{-1'500'000'000}}) {
    EXPECT_EQ(UnixNsFromFileTime(FileTimeFromUnixNs(ns)), ns);
  }
  // Below 100 ns, time goes down to the tick before.
  EXPECT_EQ(UnixNsFromFileTime(FileTimeFromUnixNs(199)), 100);
  EXPECT_EQ(UnixNsFromFileTime(FileTimeFromUnixNs(-1)), -100);
}

TEST(Win32Test, AHeldFolderCannotBeRenamedAwaySoItsPathKeepsLeadingToIt) {
  testkit::TempDir dir;
  dir.AddDir("held");
  auto held = DirHandle::Open(dir / "held");
  ASSERT_TRUE(held) << held.error().text;
  std::error_code ec;
  std::filesystem::rename(dir / "held", dir / "moved", ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "held"));
  EXPECT_EQ(*held->RealPath(), *RealPath(dir / "held"));
  held = Result<DirHandle>(Fail("let go"));
  std::filesystem::rename(dir / "held", dir / "moved", ec);
  EXPECT_FALSE(ec) << ec.message();  // once it is let go
}

// The access list of a folder as text: only this user, nothing inherited.
std::wstring daclOf(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"?";
  }
  wchar_t* text = nullptr;
  std::wstring out = L"?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Whether an access list lets nobody in but this user (and the system itself, which Wine lists).
bool onlyMe(const std::wstring& dacl, const std::wstring& me) {
  if (dacl.find(L"(A;OICI;FA;;;" + me + L")") == std::wstring::npos) return false;
  for (const wchar_t* other : {L";WD)", L";BU)", L";AU)", L";BA)", L";IU)"}) {
    if (dacl.find(other) != std::wstring::npos) return false;
  }
  return true;
}

TEST(Win32Test, APrivateFolderLetsItsUserAloneIn) {
  testkit::TempDir dir;
  auto me = CurrentUserSid();
  ASSERT_TRUE(me) << me.error().text;

  ASSERT_TRUE(MakeDirs(dir / "a" / "private", Access::Private));
  EXPECT_TRUE(onlyMe(daclOf(dir / "a" / "private"), *me)) << daclOf(dir / "a" / "private");
  ASSERT_TRUE(MakeDirs(dir / "shared", Access::Shared));
  EXPECT_FALSE(onlyMe(daclOf(dir / "shared"), *me)) << daclOf(dir / "shared");
}

}  // namespace
}  // namespace brevanto::platform
