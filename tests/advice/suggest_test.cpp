#include "advice/suggest.h"

#include <gtest/gtest.h>

#include "advice/texts.h"
#include "support/print_kinds.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// The unit changes at 14, 60 and 730 days, and the count is cut, not rounded: 59 / 7 gives 8
// weeks, 729 / 30 gives 24 months and 730 / 365 gives 2 years. Zero and negative ages read as one
// day.
TEST(Span, CountsDaysWeeksMonthsAndYears) {
  const std::pair<int64_t, const char*> cases[] = {
      {-3, "a day"},      {0, "a day"},       {1, "a day"},    {2, "2 days"},
      {13, "13 days"},    {14, "2 weeks"},    {59, "8 weeks"}, {60, "2 months"},
      {400, "13 months"}, {729, "24 months"}, {730, "2 years"}};
  for (const auto& [days, want] : cases) {
    SCOPED_TRACE(days);
    EXPECT_EQ(span(days), want);
  }
}

TEST(HumanBytes, RoundsHalvesToEven) {
  const std::pair<int64_t, const char*> cases[] = {{0, "0 B"},
                                                   {1023, "1023 B"},
                                                   {1024, "1 KB"},
                                                   {1536, "2 KB"},
                                                   {2560, "2 KB"},
                                                   {1048576, "1 MB"},
                                                   {3565158, "3 MB"},
                                                   {157286400, "150 MB"},
                                                   {1073741824, "1.0 GB"},
                                                   {2147483648, "2.0 GB"}};
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(humanBytes(n), want);
  }
}

// The file name is dropped and the home prefix becomes a tilde. The prefix is compared without
// regard to case, as the last row shows, and a path outside home keeps its full folder.
TEST(DisplayFolder, WritesFoldersUnderHomeWithATilde) {
  struct Case {
    const char *path, *home, *want;
  } cases[] = {
      {"/home/ann/Downloads/a.zip", "/home/ann", "~/Downloads"},
      {"/home/ann/a.zip", "/home/ann", "~"},
      {"/data/x/a.zip", "/home/ann", "/data/x"},
      {"/home/ANN/Pictures/2023/a.jpg", "/home/ann", "~/Pictures/2023"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DisplayFolder(c.path, c.home), c.want);
  }
  // Unlike DisplayFolder, relHome keeps the file name, and for a path outside home it climbs with
  // ".." instead of returning the absolute path.
  EXPECT_EQ(relHome("/home/ann/Pictures/x.jpg", "/home/ann"), "Pictures/x.jpg");
  EXPECT_EQ(relHome("/home/bob/x.jpg", "/home/ann"), "../bob/x.jpg");
}

TEST(DisplayFolder, ReadsWindowsPathsWithDrives) {
  constexpr PathStyle kWin = PathStyle::Windows;
  struct Case {
    const char *path, *home, *want;
  } cases[] = {
      {R"(C:\Users\ann\Downloads\a.zip)", "C:\\Users\\ann", "~/Downloads"},
      {R"(C:\Users\ann\a.zip)", "C:\\Users\\ann", "~"},
      {"c:/users/ANN/Pictures/2023/a.jpg", "C:\\Users\\ann", "~/Pictures/2023"},
      {"D:\\data\\a.zip", "C:\\Users\\ann", "D:/data"},
      {"C:\\a.zip", "C:\\Users\\ann", "C:/"},
      {R"(\\srv\share\x\a.zip)", "C:\\Users\\ann", "//srv/share/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DisplayFolder(c.path, c.home, kWin), c.want);
  }
  EXPECT_EQ(relHome("C:\\Users\\bob\\x.jpg", "C:\\Users\\ann", kWin), "../bob/x.jpg");
  EXPECT_EQ(relHome("D:\\x.jpg", "C:\\Users\\ann", kWin), "D:/x.jpg");
}

class SuggestTest : public ::testing::Test {
 protected:
  testkit::ScopedTZ tz{"UTC"};
  testkit::TempDir tmp;
  // Must stay below tmp: members are initialised in the order of declaration, and this one reads
  // tmp.
  std::string home = tmp.Path().string();
  TimePoint now = FromUnixSeconds(1'750'000'000);  // 2025-06-15

  Item item(const std::string& rel, Kind kind, int64_t ageDays,
            const std::string& root = "Downloads") {
    Item it;
    it.path = home + "/" + rel;
    it.kind = kind;
    it.root = root;
    it.mtime = UnixSeconds(now) - ageDays * 86400;
    const size_t dot = rel.rfind('.');
    it.ext = dot == std::string::npos ? "" : rel.substr(dot + 1);
    return it;
  }
  std::string year(int64_t ageDays) {
    const std::chrono::sys_seconds t{std::chrono::seconds(UnixSeconds(now) - ageDays * 86400)};
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
    return std::to_string(static_cast<int>(day.year()));
  }
};

struct Want {
  Decision action;
  std::string dest, reason;
  double confidence;
};

// EXPECT is used instead of ASSERT so that one wrong field does not hide the others. The source is
// the same for each case here, so it is checked in this place and is not part of Want.
void expectSuggestion(const Suggestion& got, const Want& want) {
  EXPECT_EQ(got.action, want.action);
  EXPECT_EQ(got.dest, want.dest);
  EXPECT_EQ(got.reason, want.reason);
  EXPECT_DOUBLE_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.source, "rules");
}

TEST_F(SuggestTest, RulesForSingleItems) {
  // The zip and tarball cases are recognised as unpacked because this folder lies beside them
  // under the temporary home.
  tmp.AddDir("Downloads/photos");
  ProjectInfo oldProject{.files = 40,
                         .bytes = 500 << 20,
                         .depsBytes = 150 << 20,
                         .lastChange = UnixSeconds(now) - 400 * 86400};
  // At exactly 100 MiB the sentence about rebuildable dependencies is left out; the 150 MiB of
  // oldProject brings it in.
  ProjectInfo exactDeps = oldProject;
  exactDeps.depsBytes = 100 << 20;
  ProjectInfo freshProject{.lastChange = UnixSeconds(now) - 86400};
  // These values show up in the expected text: 45 days / 7 gives 6 weeks, and 3565158 bytes is 3.4
  // MB, shown as 3 MB.
  ProjectInfo looseFolder{
      .files = 12, .bytes = 3565158, .lastChange = UnixSeconds(now) - 45 * 86400};
  struct Case {
    const char* name;
    Item item;
    Want want;
  };
  // Takes the item by value and returns the changed copy, so a table row can be written as one
  // expression.
  auto withProject = [](Item it, ProjectInfo p) {
    it.project = p;
    return it;
  };
  auto sized = [](Item it, int64_t size) {
    it.size = size;
    return it;
  };
  // Several rows come in pairs on either side of a limit: a screenshot is filed at 60 days and
  // binned at 61, an installer is kept at 1 day and binned at 2, a 2 GB file is kept at 180 days
  // and binned at 181. Moving a limit means changing both rows of its pair.
  const Case cases[] = {
      {"screenshot 60 days",
       item("Desktop/s.png", Kind::Screenshot, 60, "Desktop"),
       {Decision::File, "Pictures/Screenshots/" + year(60), "File screenshots by year.", 0.55}},
      {"screenshot 61 days",
       item("Desktop/s.png", Kind::Screenshot, 61, "Desktop"),
       {Decision::Bin, "",
        "Screenshot from 2 months ago \u2014 most are only useful for a few days.", 0.6}},
      {"photo already filed",
       item("Pictures/" + year(400) + "/x.jpg", Kind::Photo, 400, "Pictures"),
       {Decision::Keep, "", "Already filed in Pictures/" + year(400) + ".", 0.6}},
      {"photo below its folder",
       item("Pictures/" + year(400) + "/trip/x.jpg", Kind::Photo, 400, "Pictures"),
       {Decision::Keep, "", "Already filed in Pictures/" + year(400) + ".", 0.6}},
      {"generic photo in Downloads",
       item("Downloads/IMG.jpg", Kind::Photo, 5),
       {Decision::Bin, "", "Generic downloaded image name \u2014 probably a one-off.", 0.5}},
      {"numbered photo in Downloads",
       item("Downloads/image (2).jpg", Kind::Photo, 5),
       {Decision::Bin, "", "Generic downloaded image name \u2014 probably a one-off.", 0.5}},
      {"generic photo on Desktop",
       item("Desktop/IMG.jpg", Kind::Photo, 5, "Desktop"),
       {Decision::File, "Pictures/" + year(5), "Photos sorted by year.", 0.6}},
      {"fresh installer",
       item("Downloads/setup.exe", Kind::Installer, 1),
       {Decision::Keep, "", "Fresh installer \u2014 keep it until you've installed it.", 0.5}},
      {"old installer",
       item("Downloads/setup.exe", Kind::Installer, 2),
       {Decision::Bin, "", "Installer from 2 days ago \u2014 once installed you don't need it.",
        0.85}},
      {"unpacked zip",
       item("Downloads/photos.zip", Kind::Archive, 3),
       {Decision::Bin, "", "Already unpacked into \u201cphotos\u201d.", 0.85}},
      {"unpacked tarball",
       item("Downloads/photos.tar.gz", Kind::Archive, 3),
       {Decision::Bin, "", "Already unpacked into \u201cphotos\u201d.", 0.85}},
      {"old project with deps",
       withProject(item("Projects/app", Kind::Project, 400, "Projects"), oldProject),
       {Decision::File, "Projects/Archive",
        "Untouched for 13 months. 150 MB of it is rebuildable dependencies.", 0.6}},
      {"old project, exactly 100 MiB deps",
       withProject(item("Projects/app", Kind::Project, 400, "Projects"), exactDeps),
       {Decision::File, "Projects/Archive", "Untouched for 13 months.", 0.6}},
      {"active project",
       withProject(item("Projects/app", Kind::Project, 1, "Projects"), freshProject),
       {Decision::Keep, "", "Changed yesterday \u2014 still active.", 0.6}},
      {"old loose folder in Downloads",
       withProject(item("Downloads/stuff", Kind::Folder, 45), looseFolder),
       {Decision::Bin, "", "A folder of 12 files (3 MB), untouched for 6 weeks.", 0.6}},
      {"invoice",
       item("Downloads/invoice-2024.pdf", Kind::Document, 3),
       {Decision::File, "Documents/Receipts", "Looks like it belongs in Receipts.", 0.7}},
      {"repeat download",
       item("Downloads/report (2).pdf", Kind::Document, 3),
       {Decision::Bin, "", "Looks like a repeat download of the same document.", 0.5}},
      {"document in Documents",
       item("Documents/report.pdf", Kind::Document, 3, "Documents"),
       {Decision::Keep, "", "Already in Documents.", 0.5}},
      {"document on Desktop",
       item("Desktop/report.pdf", Kind::Document, 3, "Desktop"),
       {Decision::File, "Documents/" + year(3), "Move loose documents out of Desktop.", 0.5}},
      {"huge old file",
       sized(item("Downloads/disk.bin", Kind::Other, 181), 2147483648),
       {Decision::Bin, "", "2.0 GB and untouched for 6 months.", 0.5}},
      {"huge recent file",
       sized(item("Downloads/disk.bin", Kind::Other, 180), 2147483648),
       {Decision::Keep, "", "Nothing suggests it's clutter.", 0.3}},
      {"loose code",
       item("Desktop/a.py", Kind::Code, 3, "Desktop"),
       {Decision::File, "Projects/Snippets", "A loose code file \u2014 keep snippets together.",
        0.45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSuggestion(Suggest({}, home, now, c.item), c.want);
  }
}

// The answer for a copy depends on its sibling's age and status, so both copies are judged in
// turn, each time with the other one passed as the sibling.
TEST_F(SuggestTest, DuplicatesBinEveryCopyButTheOldestUnlessThatOneWasKept) {
  Item older = item("Documents/a.pdf", Kind::Document, 20, "Documents");
  older.name = "a.pdf";
  older.folder = "~/Documents";
  older.status = Status::Pending;
  Item newer = item("Downloads/a.pdf", Kind::Document, 10);
  // The reason quotes the sibling's name and folder, which is why the test fills in those two
  // fields by hand.
  const Want dupBin{Decision::Bin, "", "Exact copy of \u201ca.pdf\u201d in ~/Documents.", 0.9};
  expectSuggestion(Suggest({older}, home, now, newer), dupBin);

  // With equal modification times the item asked about still gets the answer that points to its
  // sibling.
  Item sameAge = newer;
  sameAge.mtime = older.mtime;
  expectSuggestion(Suggest({older}, home, now, sameAge), dupBin);

  // The older copy gets its kind's own suggestion, unless its sibling was kept.
  Item sibling = newer;
  sibling.name = "a.pdf";
  sibling.folder = "~/Downloads";
  sibling.status = Status::Pending;
  // A pending newer copy leaves the older one to the ordinary rule for documents.
  EXPECT_EQ(Suggest({sibling}, home, now, older).reason, "Already in Documents.");
  // Once the user has kept the newer copy, the older one is the spare, so age no longer protects
  // it.
  sibling.status = Status::Kept;
  expectSuggestion(Suggest({sibling}, home, now, older),
                   {Decision::Bin, "", "Exact copy of \u201ca.pdf\u201d in ~/Downloads.", 0.9});
}

}  // namespace
}  // namespace brevanto
