// Nothing is lost: whatever sequence of binning, filing, restoring and undoing runs, across two
// volumes, with taken names and with files appearing at the very name a move is about to use,
// every byte that was there before is there afterwards, exactly once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "files/mover.h"
#include "files/mover_fixture.h"
#include "files/mover_testing.h"
#include "platform/files.h"
#include "support/links.h"
#include "support/other_volume.h"
#include "support/scale.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::OtherVolumeDir;
using testkit::present;
using testkit::ReadFile;
using testkit::TempDir;

// Contents of every file, link and pipe below the given folders, with how often each occurs.
using Contents = std::map<std::string, int>;

std::string linkText(const fs::path& link) {
  auto text = platform::ReadLink(link);
  return text ? *text : "an unreadable link: " + text.error().text;
}

void collect(const fs::path& dir, const fs::path& skip, Contents& out) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
  for (const auto& p : entries) {
    if (p == skip) continue;
    // The system's own view: mingw's library sees no links on Windows.
    const auto info = platform::LStat(p);
    if (!info) {
      ++out["an entry that cannot be examined: " + info.error().text];
      continue;
    }
    const auto type = info->type;
    if (type == platform::FileType::Symlink) {
      ++out["link to " + linkText(p)];
    } else if (type == platform::FileType::Directory) {
      collect(p, skip, out);
    } else if (type == platform::FileType::Other) {
      ++out["a pipe"];  // the only other kind of entry the test makes
    } else {
      ++out["file " + ReadFile(p)];
    }
  }
}

class World {
 public:
  World(uint64_t seed, fs::path home, fs::path stick, const fs::path& bin)
      : rng_(seed),
        home_(std::move(home)),
        stick_(std::move(stick)),
        bin_(bin),
        mover_(home_, bin) {
    MoverTesting::SetBeforeMove(mover_, [this](const fs::path& to) {
      if (!raceArmed_) return;
      raceArmed_ = false;
      addFile(to);
    });
  }

  Contents Snapshot() const {
    Contents c;
    collect(home_, bin_ / "_moved.csv", c);
    collect(stick_, bin_ / "_moved.csv", c);
    return c;
  }

  const Contents& Expected() const { return expected_; }

  void Populate() {
    for (const auto* root : {"Downloads", "Desktop", "Documents"}) addTree(home_ / root, 2);
    addTree(stick_ / "Stick", 2);
  }

  // One random step; returns a description for the failure message.
  std::string Step() {
    switch (pick(9)) {
      case 0:
      case 1:
        return binSomething();
      case 2:
      case 3:
        return fileSomething();
      case 4:
        return restoreSomething(pick(history_.size() + 1));
      case 5:
        return history_.empty() ? "nothing to undo" : restoreSomething(history_.size() - 1);
      case 6: {
        // The former place of an earlier move is taken by a new file.
        if (history_.empty()) return "no former place to take";
        const auto& former = history_[pick(history_.size())].first;
        if (!fs::is_directory(former.parent_path()) || present(former)) {
          return "former place not free";
        }
        addFile(former);
        return "a file appeared at " + former.string();
      }
      case 7:
        raceArmed_ = true;
        return "the next free name will be taken just before the move";
      default: {
        // A pipe cannot be copied across volumes, so moves of the folder holding it fail there.
        const auto dir = randomEntry(true);
        if (!dir || !fs::is_directory(fs::symlink_status(*dir))) return "no folder for a pipe";
        const auto pipe = *dir / ("pipe" + std::to_string(counter_++));
        if (testkit::MakePipe(pipe)) ++expected_["a pipe"];
        return "a pipe in " + dir->string();
      }
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void addFile(const fs::path& p) {
    std::string content;
    if (!expected_.empty() && pick(4) == 0) {
      // Equal contents in several files: a lost copy must still be noticed.
      auto it = expected_.begin();
      std::advance(it, static_cast<long>(pick(expected_.size())));
      if (it->first.rfind("file ", 0) == 0) content = it->first.substr(5);
    }
    if (content.empty()) {
      content.resize(pick(4000));
      for (char& c : content) c = static_cast<char>(pick(256));
      content += std::to_string(counter_++);
    }
    std::ofstream(p, std::ios::binary) << content;
    ++expected_["file " + content];
  }

  void addTree(const fs::path& dir, int depth) {
    static const char* kFiles[] = {"a.txt",   "photo.jpg", "archive.tar.gz",
                                   ".bashrc", "README",    "report.pdf"};
    static const char* kDirs[] = {"Photos", "Stuff", "Trip"};
    fs::create_directories(dir);
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      const fs::path p = dir / kFiles[pick(std::size(kFiles))];
      if (!fs::exists(p)) addFile(p);
    }
    if (pick(3) == 0) {
      const std::string target = pick(2) == 0 ? "a.txt" : "/nowhere/" + std::to_string(counter_);
      const fs::path link = dir / ("link" + std::to_string(counter_++));
      if (testkit::MakeLinkWherePossible(target, link)) ++expected_["link to " + linkText(link)];
    }
    if (depth > 0) {
      for (size_t i = 0, n = pick(3); i < n; ++i) {
        addTree(dir / kDirs[pick(std::size(kDirs))], depth - 1);
      }
    }
  }

  // Any file, link or folder below the two areas, but never the areas or the Bin themselves.
  std::optional<fs::path> randomEntry(bool foldersOnly = false) {
    std::vector<fs::path> all;
    for (const auto& top : {home_, stick_}) {
      for (auto it = fs::recursive_directory_iterator(top); it != fs::end(it); ++it) {
        const auto& p = it->path();
        if (p == bin_ || p == bin_ / "_moved.csv") continue;
        if (foldersOnly && !it->is_directory()) continue;
        all.push_back(p);
      }
    }
    if (all.empty()) return std::nullopt;
    return all[pick(all.size())];
  }

  std::string binSomething() {
    const auto from = randomEntry();
    if (!from) return "nothing to bin";
    auto to = mover_.ToBin(*from);
    return record("bin " + from->string(), *from, to);
  }

  std::string fileSomething() {
    static const char* kDests[] = {"Documents", "Documents/Receipts", "Archive/2024",
                                   "Downloads", "Desktop/Sorted",     "Documents/Stuff"};
    const auto from = randomEntry();
    if (!from) return "nothing to file";
    const std::string dest = kDests[pick(std::size(kDests))];
    auto to = mover_.File(*from, dest);
    return record("file " + from->string() + " into " + dest, *from, to);
  }

  std::string record(const std::string& what, const fs::path& from, const Result<Moved>& to) {
    if (!to) return what + ": " + to.error().text;
    if (to->path != from) {
      EXPECT_FALSE(present(from)) << what;
      history_.emplace_back(from, to->path);
    }
    EXPECT_TRUE(present(to->path)) << what;
    return what + " -> " + to->path.string();
  }

  std::string restoreSomething(size_t i) {
    if (i >= history_.size()) return "nothing to restore";
    auto [former, current] = history_[i];
    std::string what = "restore " + current.string() + " to " + former.string();
    auto r = mover_.Restore(current, former);
    if (!r) return what + ": " + r.error().text;
    EXPECT_FALSE(present(current)) << what;
    EXPECT_TRUE(present(former)) << what;
    history_.emplace_back(current, former);
    return what;
  }

  std::mt19937_64 rng_;
  fs::path home_;
  fs::path stick_;
  fs::path bin_;
  Mover mover_;
  Contents expected_;
  std::vector<std::pair<fs::path, fs::path>> history_;  // (from, to) of each successful move
  bool raceArmed_ = false;
  int counter_ = 0;
};

TEST(MoverPropertyTest, NothingIsLostWhateverTheOrderOfMoves) {
  uint64_t base = std::random_device{}();
  if (const char* s = std::getenv("BREVANTO_SEED")) base = std::strtoull(s, nullptr, 10);
  // Every step reads back every file, which costs about fifty times as much under Wine: there a
  // run with the Bin on each volume, each of half the steps, and a new seed every time.
  constexpr int kRuns = testkit::SizeForThisSystem(12, 2);
  constexpr int kSteps = testkit::SizeForThisSystem(80, 40);
  for (int run = 0; run < kRuns; ++run) {
    const uint64_t seed = base + static_cast<uint64_t>(run);
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (rerun with BREVANTO_SEED=" + std::to_string(seed) + ")");
    TempDir dir;
    OtherVolumeDir other;
    // Without a second volume both areas share one, and the moves are renames only.
    const fs::path stick = other.UsableAgainst(dir.Path()) ? other.Path() : dir.AddDir("stick");
    const fs::path home = dir.AddDir("home");
    // Every other run keeps the Bin on the second volume, so that binning and restoring copy.
    const fs::path bin = run % 2 == 0 ? home / "Brevanto Bin" : stick / "Brevanto Bin";
    World world(seed, home, stick, bin);
    world.Populate();
    ASSERT_EQ(world.Snapshot(), world.Expected());
    std::vector<std::string> steps;
    for (int i = 0; i < kSteps; ++i) {
      steps.push_back(world.Step());
      if (world.Snapshot() != world.Expected()) {
        std::string trail;
        for (const auto& s : steps) trail += "  " + s + "\n";
        FAIL() << "contents changed after step " << i << ":\n" << trail;
      }
    }
  }
}

}  // namespace
}  // namespace brevanto
