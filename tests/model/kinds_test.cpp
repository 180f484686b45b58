/*
 * Pins the text form of the four enumerations Kind, Status, Outcome and Decision. One test sends
 * each listed value to text and back and checks which status an outcome leads to. The other feeds
 * in near misses and expects no value at all. A changed spelling fails here before it can make
 * stored data unreadable.
 */
#include "model/kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/print_kinds.h"

namespace brevanto {
namespace {

// The texts are what state.db holds and what the phone reads: they never change.
TEST(Kinds, EveryValueRoundTripsThroughItsStoredText) {
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::Photo, "photo"},         {Kind::Screenshot, "screenshot"},
      {Kind::Video, "video"},         {Kind::Audio, "audio"},
      {Kind::Document, "document"},   {Kind::Archive, "archive"},
      {Kind::Installer, "installer"}, {Kind::Code, "code"},
      {Kind::Other, "other"},         {Kind::Project, "project"},
      {Kind::Folder, "folder"},
  };
  for (const auto& [kind, text] : kinds) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToString(kind), text);
    EXPECT_EQ(ParseKind(text), kind);
  }
  const std::pair<Status, const char*> statuses[] = {
      {Status::Pending, "pending"},
      {Status::Kept, "kept"},
      {Status::Binned, "binned"},
      {Status::Filed, "filed"},
  };
  for (const auto& [status, text] : statuses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToString(status), text);
    EXPECT_EQ(ParseStatus(text), status);
  }
  // The third column is the status an item has after the outcome. Pending is not among them, since
  // an outcome takes an item out of that state.
  const std::tuple<Outcome, const char*, Status> outcomes[] = {
      {Outcome::Kept, "kept", Status::Kept},
      {Outcome::Binned, "binned", Status::Binned},
      {Outcome::Filed, "filed", Status::Filed},
  };
  for (const auto& [outcome, text, status] : outcomes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToString(outcome), text);
    EXPECT_EQ(ParseOutcome(text), outcome);
    EXPECT_EQ(StatusAfter(outcome), status);
  }
  // Decisions are spelled as commands and outcomes as results: "keep" against "kept", "bin"
  // against "binned". The two sets must not be mixed up when parsing.
  const std::pair<Decision, const char*> decisions[] = {
      {Decision::Bin, "bin"},
      {Decision::Keep, "keep"},
      {Decision::File, "file"},
      {Decision::Later, "later"},
  };
  for (const auto& [decision, text] : decisions) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToString(decision), text);
    EXPECT_EQ(ParseDecision(text), decision);
  }
}

// A damaged stored value must be told apart from every real one: parsing is exact.
TEST(Kinds, OtherTextsParseToNothing) {
  using namespace std::string_literals;
  // The near misses cover wrong case, a trailing space, an extra letter and an invalid byte. The s
  // suffix matters for "pending\0": it keeps the zero byte, where a plain literal would end before
  // it and parse as a real status.
  for (const std::string& text :
       {""s, "Photo"s, "photo "s, "photos"s, "KEPT"s, "pending\0"s, "\xff"s, "unknown"s}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseKind(text), std::nullopt);
    EXPECT_EQ(ParseStatus(text), std::nullopt);
    EXPECT_EQ(ParseOutcome(text), std::nullopt);
    EXPECT_EQ(ParseDecision(text), std::nullopt);
  }
  EXPECT_EQ(ParseOutcome("pending"), std::nullopt);  // a status no decision leads to
}

}  // namespace
}  // namespace brevanto
