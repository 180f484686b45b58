// brevanto-bench synth HOME N: a deterministic synthetic home of about N entries (files and
// folders) shaped like a developer's machine, for the scan benchmark. Code projects with deep
// node_modules, target and .venv trees; Downloads full of installers, archives, documents, loose
// folders and repeat downloads; screenshots on the Desktop; photos by year and month; documents
// with package documents and lock files; a few videos. Files are empty or sparse, so their sizes
// cost no disk space. The same N always gives the same tree, names, sizes and times.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "platform/path_utf8.h"

namespace brevanto::bench {
namespace {

// File times are counted back from this fixed moment instead of the clock, so a run next year
// writes the same times. Moving it shifts the whole tree.
constexpr int64_t kEpoch = 1'735'689'600;  // 2025-01-01, the newest time in the tree
constexpr int64_t kDay = 86400;

// splitmix64: small, fast and the same on every machine.
class Rng {
 public:
  // Adds a fixed step to the state and then mixes a copy of it, so the numbers depend only on how
  // many draws came before. One extra or missing draw in a generator therefore changes what is
  // drawn after it in the whole run.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Takes the remainder of one draw by the size of the range. It needs lo <= hi: In(0, -1) would
  // divide by zero. In(20, 22) takes the remainder by 3, giving 0, 1 or 2, and returns 20, 21 or
  // 22.
  int64_t In(int64_t lo, int64_t hi) {  // lo..hi inclusive
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return In(1, 100) <= percent; }
  // The list must not be empty, since an empty one asks In for the range 0..-1. The result is a
  // reference into v, so a caller that passes a temporary list has to copy the element within the
  // same statement, as the `const std::string ext = r.Pick(...)` lines do.
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(In(0, static_cast<int64_t>(v.size()) - 1))];
  }

 private:
  // The seed is a constant and not an option, which is what lets two runs with the same N draw the
  // same numbers.
  uint64_t state_ = 42;
};

// Uses one draw per digit, so hex(r, 38) moves the generator on by 38 steps.
std::string hex(Rng& rng, int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[rng.Next() % 16];
  return s;
}

// Pads with zeros on the left and never cuts: num(7, 3) is "007" and num(1234, 3) is "1234". Names
// numbered by a loop counter thus stay distinct after the counter outgrows the width.
std::string num(int64_t n, int width) {
  std::string s = std::to_string(n);
  while (static_cast<int>(s.size()) < width) s = "0" + s;
  return s;
}

class Synth {
 public:
  Synth(std::filesystem::path home, int64_t target) : home_(std::move(home)), target_(target) {}

  int64_t Count() const { return count_; }
  bool Failed() const { return failed_; }
  // The share is of the whole target and is compared with everything made so far, not with what
  // one generator added. With a target of 100000, Below(0.67) holds until the tree has 67000
  // entries, whoever made them.
  bool Below(double share) const { return count_ < static_cast<int64_t>(target_ * share); }
  // A failure counts as full. A write that fails does not raise count_, so without failed_ here a
  // loop waiting for the count could run forever on a full disk.
  bool Full() const { return count_ >= target_ || failed_; }
  // Callers must keep this as a reference. A copied Rng would repeat the same numbers in the next
  // generator, because the shared state would not have moved on.
  Rng& R() { return rng_; }

  void Dir(const std::string& rel) {
    if (rel.empty() || dirs_.count(rel) != 0) return;
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) Dir(rel.substr(0, slash));
    std::error_code ec;
    std::filesystem::create_directory(at(rel), ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", rel.c_str(), ec.message().c_str());
      failed_ = true;
      return;
    }
    dirs_.insert(rel);
    ++count_;
  }

  void File(const std::string& rel, int64_t size, int64_t mtime) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) Dir(rel.substr(0, slash));
    if (!MakeSparseFile(at(rel), size, mtime)) {
      std::fprintf(stderr, "%s: cannot be made\n", rel.c_str());
      failed_ = true;
      return;
    }
    ++count_;
  }

  // Folders get one fixed time once everything inside them exists, so that their times too are
  // the same in every run (where the system lets a folder's time be set; else it keeps its own).
  void SettleFolderTimes() {
    using namespace std::chrono;
    const auto t = file_clock::from_sys(sys_seconds{seconds{kEpoch}});
    std::error_code ec;
    for (const auto& rel : dirs_) std::filesystem::last_write_time(at(rel), t, ec);
  }

  // A time within the last `days` days before the epoch.
  int64_t Recent(int64_t days) { return kEpoch - rng_.In(0, days * kDay); }

 private:
  // The path of `rel` ("a/b/c") in the system's own form.
  std::filesystem::path at(const std::string& rel) const {
    return (home_ / platform::PathFromUTF8(rel)).make_preferred();
  }

  std::filesystem::path home_;
  int64_t target_;
  int64_t count_ = 0;
  bool failed_ = false;
  std::unordered_set<std::string> dirs_;
  Rng rng_;
};

// Pick turns a draw into an index by the length of the list, so adding, removing or moving a word
// changes the names in the tree for a given N.
const std::vector<std::string> kWords = {
    "alpha",  "atlas",   "bento",   "cobalt", "delta",  "ember",  "falcon", "garnet", "harbor",
    "indigo", "juniper", "kestrel", "lumen",  "maple",  "nimbus", "onyx",   "pepper", "quartz",
    "raven",  "sable",   "tango",   "umber",  "violet", "willow", "xenon",  "yarrow", "zephyr"};

std::string word(Rng& r) { return r.Pick(kWords); }

// Runs to its end without looking at Full, so a project has a complete .git folder even when the
// target is passed on the way.
void gitFolder(Synth& s, const std::string& p, int64_t changed) {
  Rng& r = s.R();
  for (const char* f : {"HEAD", "config", "description", "index", "packed-refs"}) {
    s.File(p + "/.git/" + f, r.In(20, 4000), changed);
  }
  s.File(p + "/.git/refs/heads/main", 41, changed);
  // Git files a loose object under the first two of its 40 hex digits, hence 2 + 38. An object
  // whose two digits are new to the project adds a folder as well, so 100 objects can add up to
  // 200 entries.
  const int64_t objects = r.In(20, 150);
  for (int64_t i = 0; i < objects; ++i) {
    s.File(p + "/.git/objects/" + hex(r, 2) + "/" + hex(r, 38), r.In(100, 50000),
           changed - r.In(0, 400) * kDay);
  }
  // A recent fetch, which must not make the project look active.
  s.File(p + "/.git/FETCH_HEAD", 100, kEpoch - r.In(0, 3) * kDay);
}

// The package's own files are written whatever the count; only the nested packages stop when the
// tree is full. All of them get the same time t, as if installed together.
void npmPackage(Synth& s, const std::string& p, int depth, int64_t t) {
  Rng& r = s.R();
  s.File(p + "/package.json", r.In(400, 3000), t);
  s.File(p + "/README.md", r.In(500, 20000), t);
  s.File(p + "/LICENSE", 1070, t);
  s.File(p + "/index.js", r.In(100, 5000), t);
  const int64_t lib = r.In(2, 12);
  for (int64_t i = 0; i < lib; ++i)
    s.File(p + "/lib/" + word(r) + num(i, 2) + ".js", r.In(200, 60000), t);
  if (r.Chance(40)) {
    const int64_t dist = r.In(2, 8);
    for (int64_t i = 0; i < dist; ++i) {
      s.File(p + "/dist/" + word(r) + num(i, 2) + (r.Chance(50) ? ".min.js" : ".d.ts"),
             r.In(200, 200000), t);
    }
  }
  // Top packages have depth 0, and a package at depth 4 nests no more, so there are at most five
  // levels. About 18% of packages nest 2.5 others on average, which is 0.45 per package. Each
  // level is therefore smaller than the one above; a much higher chance would make the tree grow
  // quickly.
  if (depth < 4 && r.Chance(18)) {
    const int64_t nested = r.In(1, 4);
    for (int64_t i = 0; i < nested && !s.Full(); ++i) {
      npmPackage(s, p + "/node_modules/" + word(r) + "-" + word(r), depth + 1, t);
    }
  }
}

// `size` is the number of entries wanted under node_modules alone. The sources and the .git folder
// come on top of it.
void nodeProject(Synth& s, const std::string& p, int64_t size) {
  Rng& r = s.R();
  const int64_t changed = s.Recent(900);
  for (const char* f : {"package.json", "package-lock.json", "README.md", "tsconfig.json"}) {
    s.File(p + "/" + f, r.In(300, 300000), changed);
  }
  s.File(p + "/.gitignore", 60, changed);
  const std::vector<std::string> folders = {"src", "src/components", "src/utils", "src/pages",
                                            "test"};
  const int64_t sources = r.In(10, 60);
  for (int64_t i = 0; i < sources; ++i) {
    const std::string ext = r.Pick(std::vector<std::string>{".ts", ".tsx", ".js", ".css"});
    s.File(p + "/" + r.Pick(folders) + "/" + word(r) + num(i, 2) + ext, r.In(200, 20000),
           changed - r.In(0, 200) * kDay);
  }
  gitFolder(s, p, changed);
  // Taken after the project's own files, so that these do not use up `size`. The loop tests the
  // budget only between top packages, so the last one may run past it with all it nests.
  const int64_t start = s.Count();
  for (int64_t i = 0; s.Count() - start < size && !s.Full(); ++i) {
    // About 15% are scoped names such as "@ember/onyx", which put the package one folder deeper.
    // The others carry the loop counter, as in "onyx-012", and so cannot repeat within the
    // project.
    const std::string name =
        r.Chance(15) ? "@" + word(r) + "/" + word(r) : word(r) + "-" + num(i, 3);
    npmPackage(s, p + "/node_modules/" + name, 0, changed - r.In(0, 30) * kDay);
  }
  if (r.Chance(50)) {
    // The limit is drawn once, in the loop's first clause. In the condition it would be drawn
    // again on each pass, giving other lengths and using up other numbers.
    for (int64_t i = 0, end = r.In(3, 20); i < end; ++i) {
      s.File(p + "/dist/assets/" + word(r) + "." + hex(r, 8) + ".js", r.In(1000, 900000), changed);
    }
  }
}

void rustProject(Synth& s, const std::string& p, int64_t size) {
  Rng& r = s.R();
  const int64_t changed = s.Recent(900);
  s.File(p + "/Cargo.toml", r.In(300, 2000), changed);
  s.File(p + "/Cargo.lock", r.In(5000, 90000), changed);
  const int64_t sources = r.In(5, 40);
  for (int64_t i = 0; i < sources; ++i) {
    // One source in four (i = 0, 4, 8 and so on) goes into a subfolder of src; the rest lie
    // directly in it.
    s.File(p + "/src/" + (i % 4 == 0 ? word(r) + "/" : "") + word(r) + num(i, 2) + ".rs",
           r.In(300, 40000), changed - r.In(0, 100) * kDay);
  }
  gitFolder(s, p, changed);
  const int64_t start = s.Count();
  // Each pass writes at least three files, so the budget is reached unless a write fails, and then
  // Full ends the loop. The last pass may overshoot by a few dozen entries.
  while (s.Count() - start < size && !s.Full()) {
    const std::string crate = word(r) + "_" + word(r);
    // One hash is shared by the .rlib, .rmeta and .d files, so that the three form a set for one
    // crate. The build and incremental folders below draw hashes of their own.
    const std::string h = hex(r, 16);
    s.File(p + "/target/debug/deps/lib" + crate + "-" + h + ".rlib", r.In(100000, 20000000),
           changed);
    s.File(p + "/target/debug/deps/lib" + crate + "-" + h + ".rmeta", r.In(10000, 2000000),
           changed);
    s.File(p + "/target/debug/deps/" + crate + "-" + h + ".d", r.In(200, 4000), changed);
    if (r.Chance(30)) {
      const std::string out = p + "/target/debug/build/" + crate + "-" + hex(r, 16);
      s.File(out + "/output", r.In(0, 2000), changed);
      s.File(out + "/root-output", 80, changed);
      for (int64_t i = 0, end = r.In(1, 6); i < end; ++i) {
        s.File(out + "/out/" + word(r) + num(i, 2) + ".o", r.In(1000, 500000), changed);
      }
    }
    if (r.Chance(20)) {
      const std::string inc =
          p + "/target/debug/incremental/" + crate + "-" + hex(r, 13) + "/s-" + hex(r, 20);
      for (int64_t i = 0, end = r.In(5, 30); i < end; ++i) {
        s.File(inc + "/" + hex(r, 8) + ".o", r.In(1000, 200000), changed);
      }
    }
  }
}

void pythonProject(Synth& s, const std::string& p, int64_t size) {
  Rng& r = s.R();
  const int64_t changed = s.Recent(1500);
  s.File(p + "/pyproject.toml", r.In(300, 3000), changed);
  s.File(p + "/requirements.txt", r.In(50, 900), changed);
  // Drawn once, so that all the sources land in a single package folder.
  const std::string pkg = word(r);
  for (int64_t i = 0, end = r.In(5, 40); i < end; ++i) {
    s.File(p + "/" + pkg + "/" + word(r) + num(i, 2) + ".py", r.In(200, 30000), changed);
  }
  for (int64_t i = 0, end = r.In(2, 10); i < end; ++i) {
    s.File(p + "/tests/test_" + word(r) + num(i, 2) + ".py", r.In(200, 9000), changed);
  }
  if (r.Chance(60)) gitFolder(s, p, changed);
  const std::string site = p + "/.venv/lib/python3.11/site-packages/";
  // As in the other project kinds, `size` covers only the dependency tree, here site-packages, and
  // is checked between packages.
  const int64_t start = s.Count();
  for (int64_t k = 0; s.Count() - start < size && !s.Full(); ++k) {
    const std::string dep = site + word(r) + num(k, 3);
    for (int64_t i = 0, end = r.In(4, 30); i < end; ++i) {
      // The name is kept because the .pyc file under __pycache__ has to match its .py source.
      const std::string m = word(r) + num(i, 2);
      s.File(dep + "/" + m + ".py", r.In(200, 90000), changed);
      if (r.Chance(60)) {
        s.File(dep + "/__pycache__/" + m + ".cpython-311.pyc", r.In(200, 90000), changed);
      }
    }
    s.File(site + word(r) + num(k, 3) + "-1.0.dist-info/METADATA", r.In(500, 9000), changed);
  }
}

// A folder of scripts without any project marker: recognised by its share of code files.
void scriptFolder(Synth& s, const std::string& p) {
  Rng& r = s.R();
  const int64_t t = s.Recent(2000);
  // With 5 to 15 scripts and a single text file, code makes up at least five of every six files.
  for (int64_t i = 0, end = r.In(5, 15); i < end; ++i) {
    s.File(p + "/" + word(r) + num(i, 2) + (r.Chance(50) ? ".py" : ".sh"), r.In(100, 9000), t);
  }
  s.File(p + "/notes.txt", 300, t);
}

void projects(Synth& s, double until) {
  Rng& r = s.R();
  const std::vector<std::string> roots = {"Projects", "code", "src", "GitHub", "repos"};
  // A project stops on its own size or on Full, not on this share. With N = 1000 the share ends at
  // 550, yet one project of size 2000 may fill the whole tree, and the generators after it then
  // find their shares used up.
  for (int64_t i = 0; s.Below(until) && !s.Full(); ++i) {
    const std::string p = r.Pick(roots) + "/" + word(r) + "-" + num(i, 3);
    const int64_t kind = r.In(1, 100);
    // Most projects are small and one in ten is very large. The size is drawn before the kind is
    // looked at, so a script folder uses up these draws too although it ignores the value.
    const int64_t size = r.Chance(10) ? r.In(4000, 12000) : r.In(100, 2500);
    // The limits add up: 50% node, 22% Rust, 20% Python and the remaining 8% script folders.
    if (kind <= 50) {
      nodeProject(s, p, size);
    } else if (kind <= 72) {
      rustProject(s, p, size);
    } else if (kind <= 92) {
      pythonProject(s, p, size);
    } else {
      scriptFolder(s, p);
    }
  }
}

const std::vector<std::string> kDocNames = {
    "Invoice-",         "receipt_", "Bank Statement ", "tax-return-",  "Boarding Pass ",
    "Lease Agreement ", "CV ",      "manual-",         "lab-results-", "pitch-deck-",
    "notes-",           "meeting-", "Untitled",        "document",     "scan_"};

void downloads(Synth& s, double until) {
  Rng& r = s.R();
  // Names are kept whole, extension included. Only installers and documents are entered, so
  // archives and images are never the source of a repeat here.
  std::vector<std::pair<std::string, int64_t>> earlier;  // name stem and size, for repeats
  for (int64_t i = 0; s.Below(until) && !s.Full(); ++i) {
    const int64_t t = s.Recent(1200);
    const int64_t pick = r.In(1, 100);
    if (pick <= 14) {
      const std::string ext = r.Pick(
          std::vector<std::string>{".dmg", ".exe", ".msi", ".deb", ".AppImage", ".pkg", ".rpm"});
      const std::string name =
          word(r) + "-setup-" + std::to_string(r.In(1, 9)) + "." + std::to_string(r.In(0, 30));
      const int64_t size = r.In(20, 900) * 1024 * 1024;
      s.File("Downloads/" + name + ext, size, t);
      earlier.emplace_back(name + ext, size);
    } else if (pick <= 28) {
      const std::string ext = r.Pick(std::vector<std::string>{".zip", ".tar.gz", ".7z", ".rar"});
      const int64_t size = r.In(1, 500) * 1024 * 1024;
      s.File("Downloads/" + word(r) + "-" + num(i, 4) + ext, size, t);
    } else if (pick <= 48) {
      const std::string name = r.Pick(kDocNames) + num(i, 4);
      const int64_t size = r.In(20, 5000) * 1024;
      s.File("Downloads/" + name + ".pdf", size, t);
      earlier.emplace_back(name + ".pdf", size);
    } else if (pick <= 60) {
      s.File("Downloads/" + (r.Chance(50) ? "image" : "IMG_" + num(i, 4)) +
                 (r.Chance(30) ? " (" + std::to_string(r.In(1, 4)) + ")" : "") + ".jpg",
             r.In(50, 8000) * 1024, t);
    } else if (pick <= 70 && !earlier.empty()) {
      // A repeat download: same bytes, browser's suffix.
      const auto& [name, size] = r.Pick(earlier);
      // The last dot is the right one because installer names hold a dot in their version:
      // "atlas-setup-3.12.dmg" becomes "atlas-setup-3.12 (2).dmg".
      const size_t dot = name.rfind('.');
      s.File("Downloads/" + name.substr(0, dot) + " (" + std::to_string(r.In(1, 3)) + ")" +
                 name.substr(dot),
             size, t);
    } else if (pick <= 80) {
      // An extracted archive: a loose folder of mixed files.
      const std::string f = "Downloads/" + word(r) + "-pack-" + num(i, 4);
      for (int64_t k = 0, end = r.In(10, 250); k < end; ++k) {
        // The test for 7 comes first, so k = 0 and k = 35 go to docs, k = 5 and k = 10 to
        // assets/img, and k = 1 into the folder itself.
        const std::string sub = k % 7 == 0 ? "/docs" : (k % 5 == 0 ? "/assets/img" : "");
        const std::string ext = r.Pick(std::vector<std::string>{".txt", ".pdf", ".png", ".dll",
                                                                ".xml", ".ini", ".dat", ".html"});
        s.File(f + sub + "/" + word(r) + num(k, 3) + ext, r.In(100, 900000), t);
      }
    } else if (pick <= 86) {
      const std::string f = "Downloads/Trip " + std::to_string(r.In(2015, 2024)) + " " + num(i, 4);
      for (int64_t k = 0, end = r.In(20, 120); k < end; ++k) {
        s.File(f + "/IMG_" + num(k, 4) + (r.Chance(85) ? ".JPG" : ".MOV"), r.In(1000, 9000) * 1024,
               t);
      }
    } else if (pick <= 89) {
      // A small project, with 50 to 400 entries under node_modules, so that whole code trees turn
      // up in Downloads as well as under the usual project roots.
      nodeProject(s, "Downloads/" + word(r) + "-main-" + num(i, 4), r.In(50, 400));
    } else if (pick <= 91) {
      const std::string app = "Downloads/" + word(r) + " " + num(i, 3) + ".app/Contents";
      s.File(app + "/Info.plist", 2000, t);
      s.File(app + "/MacOS/" + word(r), r.In(1, 90) * 1024 * 1024, t);
      for (int64_t k = 0, end = r.In(5, 40); k < end; ++k) {
        s.File(app + "/Resources/" + word(r) + num(k, 3) + ".png", r.In(1000, 90000), t);
      }
    } else {
      const std::string ext =
          r.Pick(std::vector<std::string>{".txt", ".csv", ".mp3", ".epub", ".docx", ".ics"});
      s.File("Downloads/" + word(r) + "_" + num(i, 4) + ext, r.In(1, 9000) * 1024, t);
    }
  }
}

void desktop(Synth& s, double until) {
  Rng& r = s.R();
  for (int64_t i = 0; s.Below(until) && !s.Full(); ++i) {
    const int64_t t = s.Recent(700);
    const int64_t pick = r.In(1, 100);
    if (pick <= 55) {
      // Days stop at 28 so that the date exists in every month. The seconds come from the loop
      // counter and not from a draw.
      const std::string when = "2024-" + num(r.In(1, 12), 2) + "-" + num(r.In(1, 28), 2) + " at " +
                               num(r.In(0, 23), 2) + "." + num(r.In(0, 59), 2) + "." +
                               num(i % 60, 2);
      s.File(
          "Desktop/" + std::string(r.Chance(50) ? "Screenshot " : "Screen Shot ") + when + ".png",
          r.In(100, 4000) * 1024, t);
    } else if (pick <= 85) {
      const std::string ext =
          r.Pick(std::vector<std::string>{".pdf", ".txt", ".docx", ".zip", ".jpg", ".md"});
      s.File("Desktop/" + word(r) + " " + num(i, 3) + ext, r.In(1, 5000) * 1024, t);
      if (r.Chance(10)) s.File("Desktop/~$" + word(r) + " " + num(i, 3) + ".docx", 162, t);
    } else {
      const std::string f = "Desktop/" + word(r) + " stuff " + num(i, 3);
      for (int64_t k = 0, end = r.In(3, 40); k < end; ++k) {
        const std::string ext = r.Pick(std::vector<std::string>{".pdf", ".png", ".txt", ".xlsx"});
        s.File(f + "/" + word(r) + num(k, 2) + ext, r.In(1, 3000) * 1024, t);
      }
    }
  }
}

// Photos go month by month from 2012 on until the share is reached, starting again at 2012 after
// 2024. A small N may therefore cover only the first years.
void pictures(Synth& s, double until) {
  Rng& r = s.R();
  int64_t n = 1000;
  for (int64_t year = 2012; s.Below(until) && !s.Full(); ++year) {
    if (year > 2024) year = 2012;  // later rounds add more photos to the same months
    for (int64_t month = 1; month <= 12 && s.Below(until); ++month) {
      const std::string folder =
          "Pictures/" + std::to_string(year) + "/" + std::to_string(year) + "-" + num(month, 2);
      // Plain arithmetic with 365-day years and 30-day months, not the calendar. The folder
      // 2020-06 gives 5 * 365 + 6 * 30 = 2005 days before kEpoch. The newest, 2024-12, gives 365,
      // so the up to 30 days added below stay before kEpoch.
      const int64_t t = kEpoch - (2025 - year) * 365 * kDay + (month - 12) * 30 * kDay;
      // Here and in the month loop only the share is tested. Both loops have a limit of their own,
      // so after a failure they still end and the year loop then sees Full.
      for (int64_t k = 0, end = r.In(10, 120); k < end && s.Below(until); ++k) {
        const int64_t pick = r.In(1, 100);
        const std::string ext = pick <= 70   ? ".JPG"
                                : pick <= 85 ? ".HEIC"
                                : pick <= 95 ? ".MOV"
                                             : ".PNG";
        // The factor applies twice for .MOV: 5 to 400 MiB for videos, 800 to 9000 KiB for the
        // other types.
        const int64_t size = (ext == ".MOV" ? r.In(5, 400) * 1024 : r.In(800, 9000)) * 1024;
        // The counter runs on across months and years like a camera's, and goes from 9999 back to
        // 0000.
        const std::string name = "IMG_" + num(n++ % 10000, 4);
        s.File(folder + "/" + name + ext, size, t + r.In(0, 29) * kDay);
        // The copy has the original's size, and so its bytes. Its time is later than the
        // original's, which is at most t + 29 days.
        if (r.Chance(4)) s.File(folder + "/" + name + " (1)" + ext, size, t + 30 * kDay);
      }
      if (r.Chance(20)) {
        for (int64_t k = 0, end = r.In(5, 30); k < end; ++k) {
          s.File("Pictures/Screenshots/Screenshot_" + std::to_string(year) + num(month, 2) +
                     num(k, 2) + ".png",
                 r.In(100, 3000) * 1024, t);
        }
      }
    }
  }
}

void documents(Synth& s, double until) {
  Rng& r = s.R();
  const std::vector<std::string> folders = {"Documents",
                                            "Documents/Work",
                                            "Documents/Work/Clients",
                                            "Documents/Taxes/2021",
                                            "Documents/Taxes/2022",
                                            "Documents/School",
                                            "Documents/Receipts",
                                            "Documents/Notes"};
  for (int64_t i = 0; s.Below(until) && !s.Full(); ++i) {
    const int64_t t = s.Recent(3000);
    const std::string folder = r.Pick(folders);
    const int64_t pick = r.In(1, 100);
    if (pick <= 4) {
      // This path becomes a folder, not a file: the files written beneath it make the document a
      // package.
      const std::string doc = folder + "/" + word(r) + " " + num(i, 3) +
                              r.Pick(std::vector<std::string>{".pages", ".key", ".numbers"});
      s.File(doc + "/Index.zip", r.In(10, 900) * 1024, t);
      s.File(doc + "/preview.jpg", r.In(10, 300) * 1024, t);
      for (int64_t k = 0, end = r.In(1, 12); k < end; ++k) {
        s.File(doc + "/Data/" + hex(r, 8) + ".png", r.In(10, 900) * 1024, t);
      }
    } else if (pick <= 8) {
      s.File(folder + "/~$" + word(r) + num(i, 3) + ".docx", 162, t);
    } else if (pick <= 11) {
      s.File(folder + "/.~lock." + word(r) + num(i, 3) + "#", 90, t);
    } else {
      const std::string ext = r.Pick(std::vector<std::string>{
          ".pdf", ".docx", ".xlsx", ".txt", ".md", ".csv", ".pptx", ".odt", ".rtf", ".json"});
      s.File(folder + "/" + r.Pick(kDocNames) + num(i, 4) + ext, r.In(1, 4000) * 1024, t);
    }
  }
  // These two lie outside the loop and are written whatever the count. Even with N = 0 the tree
  // ends with three entries: Documents and these two files.
  s.File("Documents/.DS_Store", 6148, kEpoch);
  s.File("Documents/desktop.ini", 282, kEpoch);
}

// Fills what is left up to the full target, so it has to be the last generator; one run after it
// with a share would find nothing left to add. Each pass adds a file or sets the failure flag, so
// the loop ends.
void videos(Synth& s) {
  Rng& r = s.R();
  for (int64_t i = 0; !s.Full(); ++i) {
    const std::string ext = r.Pick(std::vector<std::string>{".mp4", ".mov", ".mkv"});
    s.File(
        (r.Chance(30) ? "Videos/Screen Recording " : "Videos/" + word(r) + " ") + num(i, 4) + ext,
        r.In(10, 4000) * 1024 * 1024, s.Recent(2000));
  }
}

int runSynth(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: brevanto-bench synth HOME N\n");
    return 2;
  }
  const std::string& homeText = args[0];
  const std::filesystem::path home = platform::PathFromUTF8(homeText);
  const int64_t n = std::stoll(args[1]);
  std::error_code ec;
  // Never writes into a folder that already holds something, such as a real home folder.
  if (std::filesystem::exists(home, ec) && !std::filesystem::is_empty(home, ec)) {
    std::fprintf(stderr, "synth: %s exists and is not empty\n", homeText.c_str());
    return 1;
  }
  std::filesystem::create_directories(home, ec);
  if (ec) {
    std::fprintf(stderr, "synth: %s: %s\n", homeText.c_str(), ec.message().c_str());
    return 1;
  }
  Synth s(home, n);
  projects(s, 0.55);
  downloads(s, 0.67);
  desktop(s, 0.71);
  pictures(s, 0.89);
  documents(s, 0.98);
  videos(s);
  s.SettleFolderTimes();
  if (s.Failed()) return 1;
  std::printf("%s\n",
              nlohmann::ordered_json{{"home", homeText}, {"entries", s.Count()}}.dump().c_str());
  return 0;
}

BREVANTO_BENCH_COMMAND("synth", "HOME N", runSynth);

}  // namespace
}  // namespace brevanto::bench
