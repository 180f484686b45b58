#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/projects.h"
#include "discovery/scan_fixture.h"
#include "discovery/scanner.h"
#include "support/links.h"
#include "support/print_kinds.h"

namespace brevanto {
namespace {

using platform::DirEntry;
using platform::FileType;
using testkit::AddSized;
using testkit::SetMtime;
using testkit::TempDir;

constexpr int64_t kNow = 1'750'000'000;
// Far enough before kNow that a file wrongly counted as recent shows up at once in lastChange.
constexpr int64_t kOld = 1'600'000'000;

std::vector<DirEntry> files(std::initializer_list<const char*> names) {
  std::vector<DirEntry> out;
  for (const char* n : names) out.push_back(DirEntry{n, FileType::Regular});
  return out;
}

std::vector<DirEntry> repeat(const char* ext, int n) {
  std::vector<DirEntry> out;
  for (int i = 0; i < n; ++i)
    out.push_back(DirEntry{"f" + std::to_string(i) + ext, FileType::Regular});
  return out;
}

// Takes the left list by value, so appending does not alter the caller's list.
std::vector<DirEntry> operator+(std::vector<DirEntry> a, const std::vector<DirEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ProjectsTest, MarkersAndShareOfCodeTellProjects) {
  struct Case {
    std::string name;
    std::vector<DirEntry> entries;
    bool project, code;
  } cases[] = {
      {"package.json", files({"package.json", "README"}), true, false},
      {"Package.json", files({"Package.json"}), false, false},
      {"csproj", files({"App.csproj"}), true, false},
      {"sln", files({"Game.sln"}), true, false},
      {"xcodeproj folder", {DirEntry{"App.xcodeproj", FileType::Directory}}, true, false},
      {".git folder", {DirEntry{".git", FileType::Directory}}, true, false},
      {"Makefile", files({"Makefile"}), true, false},
      {"makefile", files({"makefile"}), false, false},
      {"5 py 5 txt", repeat(".py", 5) + repeat(".txt", 5), false, true},
      {"5 py 6 txt", repeat(".py", 5) + repeat(".txt", 6), false, false},
      {"4 py", repeat(".py", 4), false, false},
      {"6 js and a dot-file", repeat(".js", 6) + files({".eslintrc"}), false, true},
      {"folders do not count",
       repeat(".js", 5) + std::vector<DirEntry>(6, {"x", FileType::Directory}), false, true},
      {"upper-case extensions", repeat(".PY", 5), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isProject(c.entries), c.project);
    EXPECT_EQ(looksLikeCode(c.entries), c.code);
  }
}

TEST(ProjectsTest, DependencyFoldersCountOnlyInBytesAndGitNeverLooksActive) {
  TempDir home;
  AddSized(home, "app/package.json", 100, kOld);
  AddSized(home, "app/src/index.js", 3'000'000, kOld + 10);
  AddSized(home, "app/.env", 5, kOld + 5);
  AddSized(home, "app/node_modules/lib/index.js", 2'000'000'000, kNow - 10);
  AddSized(home, "app/build/vendor/x.o", 1000, kNow - 9);
  // Names are matched with their case ("target" is one); a name of its own, since Windows could
  // not hold "Build" beside "build".
  AddSized(home, "app/Target/notes.txt", 7, kOld + 3);
  AddSized(home, "app/.git/FETCH_HEAD", 50, kNow - 5);  // a fetch an hour ago
  AddSized(home, "app/.git/objects/ab/cdef", 60, kNow - 5);
  // A link to a large file elsewhere: followed, it would add to the bytes and the file count.
  AddSized(home, "elsewhere.bin", 500'000, kNow - 1);
  testkit::MakeLinkWherePossible(home / "elsewhere.bin", home / "app/link");

  const Found f = MeasureProject((home / "app").string(), "Code", {}, kNow);
  EXPECT_EQ(f.kind, Kind::Project);
  EXPECT_EQ(f.root, "Code");
  EXPECT_EQ(f.path, (home / "app").string());
  ASSERT_TRUE(f.project.has_value());
  const ProjectInfo& p = *f.project;
  EXPECT_EQ(p.files, 6);  // package.json, index.js, .env, Target/notes.txt and the two .git files
  EXPECT_EQ(p.depsBytes, 2'000'001'000);
  EXPECT_EQ(p.bytes, 100 + 3'000'000 + 5 + 2'000'000'000 + 1000 + 7 + 50 + 60);
  EXPECT_EQ(p.lastChange, kOld + 10);
  EXPECT_TRUE(p.git);
  EXPECT_EQ(p.measured, kNow);
  EXPECT_FALSE(p.partial);
  EXPECT_EQ(f.size, p.bytes);
  EXPECT_EQ(f.mtime, p.lastChange);
  EXPECT_FALSE(f.cloud);
}

TEST(ProjectsTest, AnEmptyProjectTakesTheFolderTime) {
  TempDir home;
  home.AddDir("p/.git");
  SetMtime(home / "p", kOld);
  const Found f = MeasureProject((home / "p").string(), "Code", {}, kNow);
  ASSERT_TRUE(f.project.has_value());
  EXPECT_EQ(f.project->files, 0);
  EXPECT_EQ(f.project->lastChange, kOld);
  EXPECT_TRUE(f.project->git);
}

TEST(ProjectsTest, StoredMeasurementsAreReusedForADay) {
  TempDir home;
  AddSized(home, "code/fresh/go.mod", 10, kOld);
  AddSized(home, "code/stale/go.mod", 10, kOld);
  ProjectInfo stored;
  stored.files = 99;
  stored.bytes = 12345;
  stored.lastChange = 1'111'111'111;
  Scanner s;
  s.roots = {(home / "code").string()};
  s.now = FromUnixSeconds(kNow);
  stored.measured = kNow - 23 * 3600;
  // Keyed as the store keeps them: by the paths earlier scans reported.
  s.known[testkit::PathText(home, "code/fresh")] = stored;
  stored.measured = kNow - 25 * 3600;
  s.known[testkit::PathText(home, "code/stale")] = stored;

  const auto found = s.Scan();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].project, s.known[testkit::PathText(home, "code/fresh")]);
  EXPECT_EQ(found[0].size, 12345);
  EXPECT_EQ(found[0].mtime, 1'111'111'111);
  EXPECT_EQ(found[0].root, "code");
  ASSERT_TRUE(found[1].project.has_value());
  EXPECT_EQ(found[1].project->files, 1);
  EXPECT_EQ(found[1].project->bytes, 10);
  EXPECT_EQ(found[1].project->measured, kNow);
}

// Once the entry limit is reached, no further folder is read, and the measurement says so.
TEST(ProjectsTest, AHugeProjectIsMeasuredPartially) {
  TempDir home;
  AddSized(home, "p/go.mod", 1);
  for (int i = 0; i < 6; ++i) AddSized(home, "p/a/" + std::to_string(i), 10);
  AddSized(home, "p/b/late.bin", 1000);
  const std::string p = (home / "p").string();
  // Counted in order: a, its six files (7), b (8, not read: the limit is reached), go.mod (9).
  const Found f = MeasureProject(p, "Code", {}, kNow, 7);
  ASSERT_TRUE(f.project.has_value());
  EXPECT_TRUE(f.project->partial);
  EXPECT_EQ(f.project->files, 7);
  EXPECT_EQ(f.project->bytes, 61);

  const Found whole = MeasureProject(p, "Code", {}, kNow, 9);
  EXPECT_FALSE(whole.project->partial);
  EXPECT_EQ(whole.project->bytes, 1061);
}

}  // namespace
}  // namespace brevanto
