#include "files/move_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace brevanto {
namespace {

using testkit::InZone;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::TimeZoneScope;

TEST(MoveLogTest, FieldsAreQuotedOnlyWhenTheyNeedIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/home/ann/report.pdf", "/home/ann/report.pdf"},
      {"", ""},
      {"trailing space ", "trailing space "},
      {"/home/ann/a,b.txt", "\"/home/ann/a,b.txt\""},
      {R"(say "hi".txt)", R"("say ""hi"".txt")"},
      {"line\nbreak", "\"line\nbreak\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {" leading space", "\" leading space\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\u00a0no-break space", "\"\u00a0no-break space\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CSVField(c.in), c.want);
  }
}

TEST(MoveLogTest, TimesAreLocalWithTheirOffset) {
  struct Case {
    const char* tz;
    int64_t unix;
    const char* want;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1714551630, "2024-05-01T10:20:30+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705320000, "2024-01-15T13:00:00+01:00"},
      {"UTC0", 1714551630, "2024-05-01T08:20:30Z"},
      {"<-0330>3:30", 1714551630, "2024-05-01T04:50:30-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    InZone(c.tz, [&] { EXPECT_EQ(RFC3339Local(FromUnixSeconds(c.unix)), c.want); });
  }
}

TEST(MoveLogTest, TheHeaderIsWrittenOnceWhenTheLogIsCreated) {
  const TimeZoneScope zone("UTC0");
  if (!zone.Here()) return;
  TempDir dir;
  const auto bin = dir / "Brevanto Bin";
  ASSERT_TRUE(
      AppendMoveLog(bin, FromUnixSeconds(1714551630), MoveAction::Bin, "/h/a,b.txt", "/h/B/a.txt"));
  ASSERT_TRUE(
      AppendMoveLog(bin, FromUnixSeconds(1714551631), MoveAction::Restore, "/h/B/a.txt", "/h/a"));
  EXPECT_EQ(ReadFile(bin / "_moved.csv"),
            "time,action,from,to\n"
            "2024-05-01T08:20:30Z,bin,\"/h/a,b.txt\",/h/B/a.txt\n"
            "2024-05-01T08:20:31Z,restore,/h/B/a.txt,/h/a\n");
}

TEST(MoveLogTest, RecentMovesReadBackWhatWasWrittenNewestFirst) {
  TempDir dir;
  const auto bin = dir / "Brevanto Bin";
  const std::string odd = "/h/Downloads/two\nlines, \"quoted\".txt";
  ASSERT_TRUE(AppendMoveLog(bin, FromUnixSeconds(1), MoveAction::Bin, "/h/a.txt", "/h/B/a.txt"));
  ASSERT_TRUE(AppendMoveLog(bin, FromUnixSeconds(2), MoveAction::File, odd, "/h/Documents/x.txt"));
  ASSERT_TRUE(
      AppendMoveLog(bin, FromUnixSeconds(3), MoveAction::Restore, "/h/B/a.txt", "/h/a.txt"));
  // A record a crash cut short has no line feed yet.
  std::ofstream(bin / "_moved.csv", std::ios::app) << "2024-05-01T08:20:30Z,bin,/h/c.txt,/h/B";

  const auto moves = RecentMoves(bin, 2);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].action, MoveAction::Restore);
  EXPECT_EQ(moves[0].from, "/h/B/a.txt");
  EXPECT_EQ(moves[0].to, "/h/a.txt");
  EXPECT_EQ(moves[1].action, MoveAction::File);
  EXPECT_EQ(moves[1].from, odd);
  EXPECT_EQ(moves[1].to, "/h/Documents/x.txt");
  EXPECT_EQ(RecentMoves(bin, 10).size(), 3u) << "the header is no move";
  EXPECT_TRUE(RecentMoves(dir / "missing", 10).empty());
}

}  // namespace
}  // namespace brevanto
