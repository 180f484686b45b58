/*
 * Checks that project details and suggestions survive the trip to JSON text and back, and that
 * damaged text gives no value instead of a half-filled one.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brevanto {
namespace {

TEST(Records, JSONFormsLeaveOutEmptyOptionalKeysAndRoundTrip) {
  ProjectInfo p{
      .files = 3, .bytes = 10, .depsBytes = 4, .lastChange = 5, .git = true, .measured = 6};
  EXPECT_EQ(WriteJSON(ToJSON(p)),
            R"({"files":3,"bytes":10,"deps_bytes":4,"last_change":5,"git":true,"measured":6})");
  EXPECT_EQ(ProjectInfoFromJSON(WriteJSON(ToJSON(p))), p);
  // With dest and confidence unset their keys are absent from the text; once set below, both must
  // survive the round trip.
  Suggestion s{.action = Decision::Keep, .reason = "Fine.", .source = "rules"};
  EXPECT_EQ(WriteJSON(ToJSON(s)), R"({"action":"keep","reason":"Fine.","source":"rules"})");
  s.dest = "Pictures/2023";
  s.confidence = 0.5;
  EXPECT_EQ(SuggestionFromJSON(WriteJSON(ToJSON(s))), s);
}

TEST(Records, DamagedStoredValuesReadAsAbsent) {
  // Covers empty, cut off and wrongly shaped JSON, and a field of the wrong type.
  for (const char* text : {"", "{", "[1]", "null", R"({"files":"many"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ProjectInfoFromJSON(text));
  }
  // "binned" is an outcome and not a decision. "later" is a real decision but is refused as a
  // suggestion, and so is one without an action.
  for (const char* text : {R"({"action":1})", R"({"action":"binned","reason":"x"})",
                           R"({"action":"later","reason":"x"})", R"({"reason":"x"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SuggestionFromJSON(text));
  }
}

}  // namespace
}  // namespace brevanto
