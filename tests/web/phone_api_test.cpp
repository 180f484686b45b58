#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/web_deps.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/store_testing.h"
#include "support/folder_link.h"
#include "support/print_kinds.h"
#include "support/trash_probe.h"
#include "support/undeletable.h"
#include "web/phone_fixture.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PhoneAPI : public testkit::PhoneFixture {};

TEST_F(PhoneAPI, QueueReadsItsParametersWithTheirDefaultsAndLimits) {
  for (int i = 0; i < 35; ++i) file("Downloads/f" + std::to_string(i) + ".txt", "x", 3);
  agent->Scan();
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {{"", 8},       {"?n=0", 8},   {"?n=-3", 8}, {"?n=31", 8},
               {"?n=abc", 8}, {"?n=30", 30}, {"?n=1", 1},  {"?deck=&n=5", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(callJSON("GET", std::string("/api/queue") + c.query)["items"].size(), c.want);
  }
  const auto first = callJSON("GET", "/api/queue?n=3")["items"];
  const int64_t a = first[0]["id"];
  const int64_t b = first[1]["id"];
  const auto rest = callJSON(
      "GET", "/api/queue?n=30&exclude=" + std::to_string(a) + ",,x," + std::to_string(b))["items"];
  for (const auto& it : rest) {
    EXPECT_NE(it["id"], a);
    EXPECT_NE(it["id"], b);
  }
  EXPECT_EQ(rest.size(), 30u);
}

TEST_F(PhoneAPI, OnlyTheFirstTwoHundredExcludedIdsAreLeftOut) {
  for (int i = 0; i < 210; ++i) file("Downloads/f" + std::to_string(i) + ".txt", "x", 3);
  agent->Scan();
  auto all = agent->Db().Queue({.limit = 300, .now = UnixSeconds(clock.Now())});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 210u);
  std::string exclude;
  std::set<int64_t> want;
  for (size_t i = 0; i < all->size(); ++i) {
    const int64_t id = (*all)[i].id;
    if (i < 205) exclude += (i ? "," : "") + std::to_string(id);
    if (i >= 200) want.insert(id);  // past the 200th excluded id, or not excluded at all
  }
  const auto page = callJSON("GET", "/api/queue?n=30&exclude=" + exclude);
  std::set<int64_t> got;
  for (const auto& it : page["items"]) got.insert(it["id"].get<int64_t>());
  EXPECT_EQ(got, want);
}

TEST_F(PhoneAPI, UnknownAndHostileDecksAreRefusedAndEmptyDecksAnswerAnEmptyList) {
  agent->Scan();
  const auto r = call("GET", "/api/queue?deck=music");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unknown deck \\\"music\\\"\"}\n");
  EXPECT_EQ(call("GET", "/api/queue?deck=all'%20OR%201=1--").status, 400);
  EXPECT_EQ(call("GET", "/api/queue?deck=screenshots").body, "{\"items\":[]}\n");
}

TEST_F(PhoneAPI, ItemsCarryTheirDisplayFieldsAndNeverThePath) {
  file("Downloads/report.txt", std::string(5000, 'a'), 3);
  file("Downloads/copy1.bin", std::string(5000, 'z'), 3);
  file("Documents/copy2.bin", std::string(5000, 'z'), 4);
  file("Documents/copy3.bin", std::string(5000, 'z'), 5);
  agent->Scan();
  const auto r = call("GET", "/api/queue?n=30");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.body.find(home.string()), std::string::npos);
  const auto items = nlohmann::ordered_json::parse(r.body)["items"];
  for (const auto& it : items) {
    std::vector<std::string> keys;
    for (auto k = it.begin(); k != it.end(); ++k) keys.push_back(k.key());
    if (it["name"] == "report.txt") {
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folder", "root", "kind", "ext",
                                                "size", "mtime", "first_seen", "new", "cloud",
                                                "status", "suggest", "preview"}));
      EXPECT_EQ(it["folder"], "~/Downloads");
      EXPECT_EQ(it["preview"], "text");
      EXPECT_EQ(it["suggest"]["source"], "rules");
    }
    if (it["name"] == "copy1.bin") {
      EXPECT_EQ(it["dups"], 2);
      EXPECT_EQ(it["suggest"]["action"], "bin");
    }
  }
}

TEST_F(PhoneAPI, PreviewKindsFollowKindExtensionAndSize) {
  struct Case {
    Kind kind;
    const char* ext;
    int64_t size;
    const char* want;
  } cases[] = {{Kind::Project, "", 10, "none"},
               {Kind::Document, "txt", 5'000'000, "none"},
               {Kind::Document, "txt", 3'000'000, "text"},
               {Kind::Photo, "png", 5'000'000, "image"},
               {Kind::Photo, "heic", 10, "none"},
               {Kind::Code, "py", 10, "text"},
               {Kind::Other, "", 10, "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ToString(c.kind)) + "." + c.ext);
    Item it;
    it.kind = c.kind;
    it.ext = c.ext;
    it.size = c.size;
    EXPECT_EQ(web::PreviewKind(it), c.want);
  }
}

TEST_F(PhoneAPI, StatusHasItsKeysInOrder) {
  file("Downloads/a.txt", "a", 1);
  agent->Scan();
  const auto s = callJSON("GET", "/api/status");
  const std::string body = call("GET", "/api/status").body;
  size_t last = 0;
  for (const char* key :
       {"\"version\"", "\"device\"", "\"os\"", "\"totals\"", "\"counts\"", "\"decks\"",
        "\"scanning\"", "\"scan_files\"", "\"scan_root\"", "\"scan_phase\"", "\"scan_hashed\"",
        "\"scan_hash_total\"", "\"last_scan\"", "\"baseline\"", "\"linked\"", "\"relay\"",
        "\"bin_bytes\"", "\"bin_count\"", "\"ai_snippets\""}) {
    const size_t at = body.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(s["os"], platform::OSName());
  EXPECT_EQ(s["scan_phase"], "idle");
  EXPECT_EQ(s["totals"]["pending"], 1);
  EXPECT_EQ(s["counts"]["all"], 1);
  // An object built for the answer, not a record: its keys are sorted.
  std::vector<std::string> deckKeys;
  const auto counts = nlohmann::ordered_json::parse(body)["counts"];
  for (auto k = counts.begin(); k != counts.end(); ++k) deckKeys.push_back(k.key());
  EXPECT_EQ(deckKeys, (std::vector<std::string>{"all", "code", "desktop", "documents", "downloads",
                                                "duplicates", "folders", "installers", "large",
                                                "media", "new", "photos", "screenshots"}));
  EXPECT_EQ(s["decks"].size(), 13u);
  EXPECT_EQ(s["last_scan"], UnixSeconds(clock.Now()));
}

TEST_F(PhoneAPI, StatusLabelsEveryDeckItLists) {
  const auto s = callJSON("GET", "/api/status");
  const std::map<std::string, std::string> want = {
      {"new", "New"},
      {"all", "Everything"},
      {"screenshots", "Screenshots"},
      {"photos", "Photos"},
      {"documents", "Documents"},
      {"downloads", "Downloads"},
      {"desktop", "Desktop"},
      {"folders", "Folders"},
      {"installers", "Installers & zips"},
      {"media", "Videos & audio"},
      {"code", "Code"},
      {"large", "Large files"},
      {"duplicates", "Duplicates"},
  };
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(s["deck_labels"].get<Labels>(), want);
  for (const auto& deck : s["decks"]) EXPECT_TRUE(s["deck_labels"].contains(deck)) << deck;
  // The dashboard's chips have room for a wider label where one reads better.
  Labels desk = want;
  desk["code"] = "Code projects";
  EXPECT_EQ(s["desk_labels"].get<Labels>(), desk);
}

TEST_F(PhoneAPI, IdRoutesRefuseBadAndUnknownIds) {
  EXPECT_EQ(call("GET", "/api/thumb/abc").body, "{\"error\":\"bad id\"}\n");
  EXPECT_EQ(call("GET", "/api/thumb/99999999999999999999").status, 400);
  EXPECT_EQ(call("GET", "/api/thumb/42").body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(call("GET", "/api/text/-5").status, 404);
  EXPECT_EQ(call("POST", "/api/ai/42").status, 404);
}

TEST_F(PhoneAPI, TextPreviewsOfTextFilesOnly) {
  file("Downloads/notes.md", "# Hello\nworld\n", 1);
  file("Downloads/setup.exe", "MZ", 1);
  agent->Scan();
  const auto text = callJSON("GET", "/api/text/" + std::to_string(idOf("notes.md")));
  EXPECT_EQ(text["text"], "# Hello\nworld\n");
  EXPECT_EQ(call("GET", "/api/text/" + std::to_string(idOf("setup.exe"))).status, 404);
}

TEST_F(PhoneAPI, BinUndoRestoreAndEmptyKeepDiskAndStoreInStep) {
  testkit::TrashProbe trash(tmp / "xdg");
  const auto a = file("Downloads/a.zip", "aaaa", 40);
  const auto b = file("Downloads/b.zip", "bbbbbb", 40);
  agent->Scan();
  const int64_t idA = idOf("a.zip");
  const int64_t idB = idOf("b.zip");

  EXPECT_EQ(decide(idA, "bin"), "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(home / "Brevanto Bin/a.zip"));
  EXPECT_EQ(decide(idA, "bin"), "{\"error\":\"already sorted\"}\n");

  const auto undone = callJSON("POST", "/api/undo");
  EXPECT_EQ(undone["ok"], true);
  EXPECT_EQ(undone["item"]["status"], "pending");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(home / "Brevanto Bin/a.zip"));

  ASSERT_EQ(decide(idA, "bin"), "{\"ok\":true}\n");
  ASSERT_EQ(decide(idB, "bin"), "{\"ok\":true}\n");
  const auto bin = callJSON("GET", "/api/bin");
  ASSERT_EQ(bin["items"].size(), 2u);
  EXPECT_EQ(bin["bytes"], 10);
  EXPECT_EQ(bin["items"][0]["folder"], "~/Downloads");
  const int64_t entryA = bin["items"][bin["items"][0]["name"] == "a.zip" ? 0 : 1]["id"];

  const json restore = {{"id", entryA}};
  EXPECT_EQ(call("POST", "/api/bin/restore", restore.dump()).body, "{\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(call("POST", "/api/bin/restore", restore.dump()).body,
            "{\"error\":\"not in the Bin\"}\n");

  const auto emptied = callJSON("POST", "/api/bin/empty");
  EXPECT_EQ(emptied, (json{{"ok", true}, {"count", 1}, {"bytes", 6}}));
  EXPECT_FALSE(fs::exists(home / "Brevanto Bin/b.zip"));
  EXPECT_TRUE(trash.Holds(home / "Brevanto Bin" / "b.zip"));
  EXPECT_EQ(callJSON("GET", "/api/bin")["items"].size(), 0u);
  EXPECT_EQ(callJSON("POST", "/api/bin/empty"), (json{{"ok", true}, {"count", 0}, {"bytes", 0}}));
  EXPECT_EQ(testkit::ReadFile(b.parent_path().parent_path() / "Brevanto Bin/_moved.csv").empty(),
            false);
}

TEST_F(PhoneAPI, ANameBeyondASCIISurvivesBinUndoFilingAndRestore) {
  // Record text is UTF-8 and each system spells paths its own way: every step back from the
  // store to the disk has to turn the text into the same path the scan read.
  const std::string name = "Grüße 名前.txt";
  const auto from = file("Downloads/" + name, "hallo", 40);
  agent->Scan();
  const int64_t id = idOf(name);

  ASSERT_EQ(decide(id, "bin"), "{\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(home / testkit::U8Path("Brevanto Bin/" + name)));
  EXPECT_EQ(callJSON("POST", "/api/undo")["ok"], true);
  EXPECT_EQ(testkit::ReadFile(from), "hallo");

  ASSERT_EQ(decide(id, "file", "Documents/Büro 名"), "{\"ok\":true}\n");
  EXPECT_EQ(testkit::ReadFile(home / testkit::U8Path("Documents/Büro 名/" + name)), "hallo");
  EXPECT_EQ(callJSON("POST", "/api/undo")["ok"], true);
  EXPECT_EQ(testkit::ReadFile(from), "hallo");

  ASSERT_EQ(decide(id, "bin"), "{\"ok\":true}\n");
  const auto bin = callJSON("GET", "/api/bin");
  ASSERT_EQ(bin["items"].size(), 1u);
  EXPECT_EQ(bin["items"][0]["name"], name);
  const json restore = {{"id", bin["items"][0]["id"]}};
  EXPECT_EQ(call("POST", "/api/bin/restore", restore.dump()).body, "{\"ok\":true}\n");
  EXPECT_EQ(testkit::ReadFile(from), "hallo");
}

TEST_F(PhoneAPI, UndoAndRestoreLeaveAFileThatIsNotTheOneMovedThere) {
  const auto a = file("Downloads/a.pdf", "mine", 40);
  const auto b = file("Downloads/b.pdf", "mine too", 40);
  agent->Scan();
  const std::string refused = "{\"error\":\"the file there is not the one Brevanto moved\"}\n";
  // Each moved file is set aside and another file of its name takes its place.
  const auto replace = [](const fs::path& moved) {
    fs::rename(moved, moved.string() + ".aside");
    std::ofstream(moved) << "another";
  };
  const auto untouched = [&](const fs::path& moved, const fs::path& former, const char* mine) {
    EXPECT_EQ(testkit::ReadFile(moved), "another");
    EXPECT_EQ(testkit::ReadFile(moved.string() + ".aside"), mine);
    EXPECT_FALSE(fs::exists(former));
  };

  ASSERT_EQ(decide(idOf("a.pdf"), "file", "Documents/Receipts"), "{\"ok\":true}\n");
  replace(home / "Documents/Receipts/a.pdf");
  auto r = call("POST", "/api/undo");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, refused);
  untouched(home / "Documents/Receipts/a.pdf", a, "mine");

  ASSERT_EQ(decide(idOf("b.pdf"), "bin"), "{\"ok\":true}\n");
  replace(home / "Brevanto Bin/b.pdf");
  const int64_t entry = callJSON("GET", "/api/bin")["items"][0]["id"];
  r = call("POST", "/api/bin/restore", json{{"id", entry}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, refused);
  EXPECT_EQ(call("POST", "/api/undo").body, refused);
  untouched(home / "Brevanto Bin/b.pdf", b, "mine too");
  EXPECT_EQ(callJSON("GET", "/api/bin")["items"].size(), 1u) << "the entry is still in the Bin";
}

TEST_F(PhoneAPI, EmptyingForgetsEntriesRemovedByHand) {
  testkit::TrashProbe trash(tmp / "xdg");
  file("Downloads/a.zip", "aaaa", 40);
  file("Downloads/b.zip", "bb", 40);
  agent->Scan();
  ASSERT_EQ(decide(idOf("a.zip"), "bin"), "{\"ok\":true}\n");
  ASSERT_EQ(decide(idOf("b.zip"), "bin"), "{\"ok\":true}\n");
  fs::remove(home / "Brevanto Bin/a.zip");
  EXPECT_EQ(callJSON("POST", "/api/bin/empty"), (json{{"ok", true}, {"count", 1}, {"bytes", 2}}));
  EXPECT_EQ(callJSON("GET", "/api/bin")["items"].size(), 0u);
}

TEST_F(PhoneAPI, AnEntryTheTrashRefusesStopsEmptyingWithTheEntriesBeforeItForgotten) {
  testkit::TrashProbe trash(tmp / "xdg");
  file("Downloads/a.zip", "aaaa", 40);
  file("Downloads/b.zip", "bb", 40);
  agent->Scan();
  ASSERT_EQ(decide(idOf("a.zip"), "bin"), "{\"ok\":true}\n");
  ASSERT_EQ(decide(idOf("b.zip"), "bin"), "{\"ok\":true}\n");
  // Entries are emptied newest first: b goes, then a is refused.
  testkit::Undeletable stuck(home / "Brevanto Bin/a.zip");
  if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";

  EXPECT_EQ(call("POST", "/api/bin/empty").status, 500);
  EXPECT_TRUE(trash.Holds(home / "Brevanto Bin" / "b.zip"));
  const auto left = callJSON("GET", "/api/bin")["items"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "a.zip");
}

TEST_F(PhoneAPI, DecisionChecksAndTheirAnswers) {
  file("Downloads/gone.txt", "x", 3);
  file("Downloads/keepme.txt", "x", 3);
  file("Desktop/report.pdf", "pdf", 3);
  file("Documents/Archive/old/x.txt", "x", 3);
  agent->Scan();
  const int64_t gone = idOf("gone.txt");
  fs::remove(home / "Downloads/gone.txt");
  EXPECT_EQ(decide(gone, "keep"), "{\"error\":\"the file isn't there any more\"}\n");
  EXPECT_EQ(call("GET", "/api/queue?n=30").body.find("gone.txt"), std::string::npos);

  const int64_t keep = idOf("keepme.txt");
  EXPECT_EQ(decide(keep, "Bin"), "{\"error\":\"unknown action\"}\n");
  EXPECT_EQ(decide(keep, ""), "{\"error\":\"unknown action\"}\n");
  EXPECT_EQ(decide(keep, "file", "../../etc"),
            "{\"error\":\"destination must be a normal folder inside your home folder\"}\n");
  EXPECT_EQ(call("POST", "/api/decide", "{not json").body, "{\"error\":\"bad request\"}\n");
  EXPECT_EQ(call("POST", "/api/decide", R"({"id":"5","action":"keep"})").status, 400);
  EXPECT_EQ(call("POST", "/api/decide", std::string(70000, ' ') + "{}").status, 400);
  EXPECT_EQ(decide(123456, "keep"), "{\"error\":\"not found\"}\n");

  // A root that is no longer scanned puts its items out of scope.
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) {
    d.settings.roots = {(home / "Downloads").string(), (home / "Documents").string()};
  }));
  EXPECT_EQ(decide(idOf("report.pdf"), "keep"),
            "{\"error\":\"outside the folders Brevanto scans\"}\n");
}

TEST_F(PhoneAPI, AnItemThatIsItselfAScannedRootIsOutOfScope) {
  file("Downloads/Stuff/x.txt", "x", 3);
  agent->Scan();
  const int64_t stuff = idOf("Stuff");
  ASSERT_TRUE(cfg->Update(
      [&](ConfigData& d) { d.settings.roots = {(home / "Downloads/Stuff").string()}; }));
  const auto r = call("POST", "/api/decide", json{{"id", stuff}, {"action", "bin"}}.dump());
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, "{\"error\":\"outside the folders Brevanto scans\"}\n");
  EXPECT_TRUE(fs::exists(home / "Downloads/Stuff/x.txt"));
  EXPECT_EQ(agent->Db().Get(stuff)->status, Status::Pending);
}

TEST_F(PhoneAPI, ARecordThatFailsAfterTheMovePutsTheFileBack) {
  const auto a = file("Downloads/a.zip", "aaaa", 40);
  agent->Scan();
  const int64_t id = idOf("a.zip");
  // The store refuses every new action, as a full disk would, after the mover has done its part.
  const auto exec = [&](const char* sql) {
    auto conn = StoreTesting::Pool(agent->Db()).Acquire();
    return conn && (*conn)->Exec(sql);
  };
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse BEFORE INSERT ON actions "
           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  for (const char* action : {"bin", "file"}) {
    SCOPED_TRACE(action);
    const auto r = call("POST", "/api/decide",
                        json{{"id", id}, {"action", action}, {"dest", "Documents/Zips"}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("database or disk is full"), std::string::npos) << r.body;
    EXPECT_EQ(testkit::ReadFile(a), "aaaa");
    EXPECT_FALSE(fs::exists(home / "Brevanto Bin/a.zip"));
    EXPECT_FALSE(fs::exists(home / "Documents/Zips/a.zip"));
    EXPECT_EQ(agent->Db().Get(id)->status, Status::Pending);
  }
  ASSERT_TRUE(exec("DROP TRIGGER refuse"));
  EXPECT_EQ(decide(id, "bin"), "{\"ok\":true}\n");
}

// A store that fails is this computer's fault, not the card's: the routes answer 500 and say what
// they could not do, never "not found", "nothing to undo" or a conflict.
TEST_F(PhoneAPI, AFailingStoreAnswers500NeverNotFoundOrConflict) {
  file("Downloads/a.zip", "aaaa", 40);
  file("Downloads/b.zip", "bb", 40);
  agent->Scan();
  const int64_t a = idOf("a.zip");
  const int64_t b = idOf("b.zip");
  ASSERT_EQ(decide(b, "bin"), "{\"ok\":true}\n");
  const int64_t entry = callJSON("GET", "/api/bin")["items"][0]["id"];
  ASSERT_TRUE(agent->Db().Close());

  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* error;
  } cases[] = {
      {"GET", "/api/queue", "", "couldn't read the cards: sql: database is closed"},
      {"POST", "/api/decide", json{{"id", a}, {"action", "keep"}}.dump(),
       "couldn't move the file: sql: database is closed"},
      {"POST", "/api/undo", "", "couldn't undo the last decision: sql: database is closed"},
      {"POST", "/api/bin/restore", json{{"id", entry}}.dump(),
       "couldn't restore the file: sql: database is closed"},
      {"GET", "/api/thumb/" + std::to_string(a), "",
       "couldn't read the card: sql: database is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, (json{{"error", c.error}}.dump() + "\n"));
  }
  EXPECT_TRUE(fs::exists(home / "Downloads/a.zip"));
  EXPECT_TRUE(fs::exists(home / "Brevanto Bin/b.zip"));
}

TEST_F(PhoneAPI, UndoingAndRestoringAnEntryRemovedFromTheBinSayItIsGone) {
  file("Downloads/a.zip", "aaaa", 40);
  agent->Scan();
  ASSERT_EQ(decide(idOf("a.zip"), "bin"), "{\"ok\":true}\n");
  const int64_t entry = callJSON("GET", "/api/bin")["items"][0]["id"];
  fs::remove(home / "Brevanto Bin/a.zip");
  const std::string gone = "{\"error\":\"the file isn't there any more\"}\n";
  auto r = call("POST", "/api/undo");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, gone);
  r = call("POST", "/api/bin/restore", json{{"id", entry}}.dump());
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, gone);
}

TEST_F(PhoneAPI, FilingUsesTheSuggestionWhenNoFolderIsGiven) {
  file("Desktop/report.pdf", "pdf", 3);
  file("Downloads/thing.bin", "x", 3);  // "keep": nothing to file into
  agent->Scan();
  const int64_t report = idOf("report.pdf");
  EXPECT_EQ(decide(report, "file"), "{\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(home / "Documents/2025/report.pdf"));
  EXPECT_EQ(decide(idOf("thing.bin"), "file"), "{\"error\":\"choose a folder\"}\n");

  // Undo moves it back.
  EXPECT_EQ(callJSON("POST", "/api/undo")["item"]["name"], "report.pdf");
  EXPECT_TRUE(fs::exists(home / "Desktop/report.pdf"));
  EXPECT_EQ(callJSON("POST", "/api/undo", "", 404)["error"], "nothing to undo");
}

TEST_F(PhoneAPI, FilingIntoItsOwnFolderMovesNothing) {
  file("Documents/Receipts/invoice-1.pdf", "pdf", 3);
  agent->Scan();
  EXPECT_EQ(decide(idOf("invoice-1.pdf"), "file", "Documents/Receipts"), "{\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(home / "Documents/Receipts/invoice-1.pdf"));
  EXPECT_EQ(callJSON("POST", "/api/undo")["ok"], true);
  EXPECT_TRUE(fs::exists(home / "Documents/Receipts/invoice-1.pdf"));
}

TEST_F(PhoneAPI, LaterHidesTheCardForThreeDays) {
  file("Downloads/a.txt", "a", 3);
  agent->Scan();
  const int64_t id = idOf("a.txt");
  EXPECT_EQ(decide(id, "later"), "{\"ok\":true}\n");
  EXPECT_EQ(callJSON("GET", "/api/queue")["items"].size(), 0u);
  clock.Advance(std::chrono::seconds(259200));
  EXPECT_EQ(callJSON("GET", "/api/queue")["items"].size(), 1u);
}

TEST_F(PhoneAPI, UndoAfterLaterUndoesTheDecisionBeforeIt) {
  const auto a = file("Downloads/a.zip", "aaaa", 40);
  file("Downloads/b.txt", "b", 3);
  agent->Scan();
  const int64_t idA = idOf("a.zip");
  const int64_t idB = idOf("b.txt");
  ASSERT_EQ(decide(idA, "bin"), "{\"ok\":true}\n");
  ASSERT_EQ(decide(idB, "later"), "{\"ok\":true}\n");

  const auto undone = callJSON("POST", "/api/undo");
  EXPECT_EQ(undone["item"]["id"], idA);
  EXPECT_EQ(undone["item"]["status"], "pending");
  EXPECT_TRUE(fs::exists(a));
  const auto items = callJSON("GET", "/api/queue")["items"];
  ASSERT_EQ(items.size(), 1u);  // b stays put off
  EXPECT_EQ(items[0]["id"], idA);
  EXPECT_EQ(callJSON("POST", "/api/undo", "", 404)["error"], "nothing to undo");
}

TEST_F(PhoneAPI, ConcurrentDecisionsOnOneCardHaveExactlyOneWinner) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "race" + std::to_string(round) + ".txt";
    file("Downloads/" + name, "x", 3);
    agent->Scan();
    const int64_t id = idOf(name);
    std::vector<std::thread> phones;
    std::vector<std::string> answers(8);
    for (int i = 0; i < 8; ++i) {
      phones.emplace_back(
          [&, i] { answers[i] = decide(id, i % 2 ? "bin" : "file", "Documents/Race"); });
    }
    for (auto& t : phones) t.join();
    int ok = 0;
    for (const auto& a : answers) {
      if (a == "{\"ok\":true}\n") {
        ++ok;
      } else {
        EXPECT_EQ(a, "{\"error\":\"already sorted\"}\n");
      }
    }
    EXPECT_EQ(ok, 1);
    const bool binned = fs::exists(home / "Brevanto Bin" / name);
    const bool filed = fs::exists(home / "Documents/Race" / name);
    EXPECT_NE(binned, filed);  // exactly one place
    EXPECT_FALSE(fs::exists(home / "Downloads" / name));
    auto item = agent->Db().Get(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->status, binned ? Status::Binned : Status::Filed);
  }
}

TEST_F(PhoneAPI, RescanAsksForAScanEachTimeAndAnswersAtOnce) {
  web::PhoneDeps deps = PhoneDepsOf(*agent);
  int asked = 0;
  deps.rescan = [&] { ++asked; };
  const web::Handler routes = web::phoneMux(std::move(deps));
  EXPECT_EQ(routes(testkit::MakeRequest("POST", "/api/rescan")).body, "{\"ok\":true}\n");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(routes(testkit::MakeRequest("POST", "/api/rescan")).body, "{\"ok\":true}\n");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(routes(testkit::MakeRequest("GET", "/api/rescan")).status, 405);
  EXPECT_EQ(asked, 2);
  const auto hello = callJSON("GET", "/api/hello");
  EXPECT_EQ(hello["mode"], "lan");
  EXPECT_EQ(hello["version"], "1.0.0");
  EXPECT_EQ(call("GET", "/api/decide").status, 405);
  EXPECT_EQ(call("GET", "/api/nothing").status, 404);
}

TEST_F(PhoneAPI, AFolderCardListsItsLargestThenItsNewestEntriesByNameOnly) {
  file("Downloads/Stuff/big.bin", std::string(5000, 'b'), 30);
  file("Downloads/Stuff/small.txt", "tiny", 20);
  file("Downloads/Stuff/sub/older.txt", std::string(300, 'o'), 40);
  file("Downloads/Stuff/sub/deep/new.txt", std::string(200, 'n'), 1);
  file("Downloads/Stuff/sub/deep/newer.txt", "n", 0);
  // A link out of the folder, to a folder with a file of its own: never listed, never entered.
  tmp.AddFile("elsewhere/secret.txt", std::string(9000, 's'));
  testkit::FolderLinkUnlessWine(tmp / "elsewhere", home / "Downloads" / "Stuff" / "out");
  agent->Scan();
  const auto r = call("GET", "/api/contents/" + std::to_string(idOf("Stuff")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(tmp.Path().string()), std::string::npos) << "no path of the computer";
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  const auto got = json::parse(r.body);
  std::vector<std::string> names;
  for (const auto& e : got["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "sub", "small.txt", "sub/deep/newer.txt",
                                             "sub/deep/new.txt", "sub/older.txt"}));
  EXPECT_EQ(got["entries"][0], (json{{"name", "big.bin"},
                                     {"bytes", 5000},
                                     {"mtime", got["entries"][0]["mtime"]},
                                     {"dir", false},
                                     {"newest", false}}));
  const auto& sub = got["entries"][1];
  EXPECT_EQ(sub["dir"], true);
  EXPECT_EQ(sub["bytes"], 501);  // everything inside it
  EXPECT_EQ(sub["mtime"], got["entries"][3]["mtime"]) << "the newest change inside";
  EXPECT_EQ(got["entries"][3]["newest"], true);
  EXPECT_EQ(got["total"], 7);  // 5 files and the folders sub and sub/deep
  EXPECT_EQ(got["partial"], false);
}

TEST_F(PhoneAPI, AFolderWithManyEntriesListsAtMostFifty) {
  for (int i = 0; i < 60; ++i) {
    file("Downloads/Many/f" + std::to_string(100 + i) + ".txt", std::string(100 + i, 'x'), 60 - i);
  }
  agent->Scan();
  const auto got = callJSON("GET", "/api/contents/" + std::to_string(idOf("Many")));
  ASSERT_EQ(got["entries"].size(), 50u);
  EXPECT_EQ(got["entries"][0]["name"], "f159.txt");   // the largest
  EXPECT_EQ(got["entries"][39]["name"], "f120.txt");  // the 40th largest
  // Then the newest of the rest: the smaller files are the older ones here, so the newest not
  // listed yet is f119.
  EXPECT_EQ(got["entries"][40]["name"], "f119.txt");
  EXPECT_EQ(got["entries"][40]["newest"], true);
  EXPECT_EQ(got["total"], 60);
}

TEST_F(PhoneAPI, ALookInsideIsRefusedForWhatIsNoFolderAnyMore) {
  file("Downloads/loose.txt", "x", 3);
  file("Downloads/Gone/a.txt", "x", 3);
  file("Downloads/Swapped/a.txt", "x", 3);
  agent->Scan();
  const int64_t gone = idOf("Gone");
  const int64_t swapped = idOf("Swapped");
  fs::remove_all(home / "Downloads/Gone");
  // A link in place of the folder that was scanned is not followed.
  fs::remove_all(home / "Downloads/Swapped");
  tmp.AddFile("elsewhere/secret.txt", "s");
  testkit::FolderLinkUnlessWine(tmp / "elsewhere", home / "Downloads" / "Swapped");
  struct Case {
    std::string target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/contents/abc", 400, "bad id"},
      {"/api/contents/424242", 404, "not found"},
      {"/api/contents/" + std::to_string(idOf("loose.txt")), 409,
       "only folders can be looked into"},
      {"/api/contents/" + std::to_string(gone), 410, "the folder isn't there any more"},
      {"/api/contents/" + std::to_string(swapped), 410, "the folder isn't there any more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.error}}));
  }
  EXPECT_EQ(call("POST", "/api/contents/" + std::to_string(gone)).status, 405);
}

}  // namespace
}  // namespace brevanto
