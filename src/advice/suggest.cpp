#include "advice/suggest.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "advice/texts.h"
#include "base/path_text.h"
#include "discovery/classify.h"
#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/text.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kRebuildableNote = 104857600;  // 100 MiB
constexpr int64_t kHugeFile = 1073741824;        // 1 GiB

// Age in whole days: elapsed hours divided by 24, truncated toward zero.
int64_t ageDays(TimePoint now, int64_t mtime) {
  // 47 hours give 1 day. An mtime in the future gives zero or a negative age, which the rules
  // treat as fresh.
  const double hours = static_cast<double>(UnixSeconds(now) - mtime) / 3600.0;
  return static_cast<int64_t>(hours / 24.0);
}

// Zero and below share one text because an mtime ahead of the clock can make the age negative.
std::string when(int64_t days) {
  if (days <= 0) return "today";
  if (days == 1) return "yesterday";
  return span(days) + " ago";
}

std::string localYear(int64_t mtime) { return std::to_string(platform::LocalTime(mtime).year); }

// dest stays empty except for File suggestions.
Suggestion make(Decision action, std::string reason, double confidence, std::string dest = {}) {
  return Suggestion{action, std::move(dest), std::move(reason), confidence, "rules"};
}

// Holds the item by reference, so a Context must not outlive the item passed to Suggest.
struct Context {
  const Item& item;
  std::string name;
  std::string rel;
  int64_t days;
  std::string year;

  // dest is a folder relative to home, like rel. When the item already lies in it, at any depth,
  // the caller's reason and confidence are dropped for a Keep at 0.6.
  Suggestion fileInto(const std::string& dest, std::string reason, double confidence) const {
    const std::string relFolded = platform::FoldCase(rel);
    const std::string destFolded = platform::FoldCase(dest);
    const size_t slash = rel.rfind('/');
    const std::string relFolder = slash == std::string::npos ? "." : rel.substr(0, slash);
    // The added slash stops a mere name prefix from matching: "Pictures/2024/trip/a.jpg" is inside
    // "Pictures/2024", but "Pictures/2024b/a.jpg" is not. Both tests ignore case.
    if (relFolded.starts_with(destFolded + "/") || platform::EqualFold(relFolder, dest)) {
      return make(Decision::Keep, "Already filed in " + dest + ".", 0.6);
    }
    return make(Decision::File, std::move(reason), confidence, dest);
  }
};

// Age comes from the project's lastChange, not from the folder's own mtime, which does not move
// when a file deeper down is edited. Downloads are binned after 30 days; elsewhere a folder is
// archived only after 365.
Suggestion folderRule(const Context& c, const ProjectInfo& p, TimePoint now) {
  const int64_t fdays = ageDays(now, p.lastChange);
  const std::string base =
      "A folder of " + std::to_string(p.files) + " files (" + humanBytes(p.bytes) + ")";
  if (c.item.root == "Downloads") {
    if (fdays > 30) return make(Decision::Bin, base + ", untouched for " + span(fdays) + ".", 0.6);
    return make(Decision::Keep, base + ", changed " + when(fdays) + ".", 0.4);
  }
  if (fdays > 365) {
    return c.fileInto("Documents/Archive", base + ", untouched for " + span(fdays) + ".", 0.5);
  }
  return make(Decision::Keep, base + ", changed " + when(fdays) + ".", 0.4);
}

Suggestion archiveRule(const Context& c) {
  const std::string& path = c.item.path;
  // The extension starts at the last "." of the name, as Ext finds it.
  const size_t dot = c.name.rfind('.');
  std::string stem =
      dot == std::string::npos ? path : path.substr(0, path.size() - (c.name.size() - dot));
  if (stem.ends_with(".tar")) stem.resize(stem.size() - 4);
  std::error_code ec;
  if (stem != path && fs::is_directory(platform::PathFromUTF8(stem), ec)) {
    return make(Decision::Bin,
                "Already unpacked into \u201c" + std::string(BaseName(stem)) + "\u201d.", 0.85);
  }
  if (c.item.root == "Downloads" && c.days > 30) {
    return make(Decision::Bin, "Downloaded archive from " + span(c.days) + " ago.", 0.6);
  }
  return c.fileInto("Documents/Archives", "Keep archives together in one place.", 0.5);
}

// Uses lastChange like folderRule. Exactly 365 days still counts as active, and the dependency
// note needs more than 100 MiB.
Suggestion projectRule(const Context& c, const ProjectInfo& p, TimePoint now) {
  const int64_t pdays = ageDays(now, p.lastChange);
  if (pdays <= 365) {
    return make(Decision::Keep, "Changed " + when(pdays) + " \u2014 still active.", 0.6);
  }
  std::string reason = "Untouched for " + span(pdays) + ".";
  if (p.depsBytes > kRebuildableNote) {
    reason += " " + humanBytes(p.depsBytes) + " of it is rebuildable dependencies.";
  }
  return c.fileInto("Projects/Archive", reason, 0.6);
}

Suggestion documentRule(const Context& c) {
  // The first matching topic wins, so the order of docTopics matters. Topics also come before the
  // copy check: a repeat download with a recognised name is filed, not binned.
  for (const DocTopic& topic : docTopics()) {
    if (RE2::PartialMatch(c.name, *topic.pattern)) {
      return c.fileInto(topic.dest,
                        "Looks like it belongs in " + std::string(BaseName(topic.dest)) + ".", 0.7);
    }
  }
  if (RE2::PartialMatch(c.name, copySuffix()) && c.item.root == "Downloads") {
    return make(Decision::Bin, "Looks like a repeat download of the same document.", 0.5);
  }
  // Has to precede the filing by year, or documents already under this root would be moved into
  // year folders.
  if (c.item.root == "Documents") return make(Decision::Keep, "Already in Documents.", 0.5);
  return c.fileInto("Documents/" + c.year, "Move loose documents out of " + c.item.root + ".", 0.5);
}

Suggestion installerRule(const Context& c) {
  // App bundles are judged without regard to age; the two-day grace below is for other installers.
  if (c.item.ext == "app") {
    return make(Decision::Bin,
                "An app sitting in " + c.item.root +
                    ". If you use it, move it to Applications; otherwise bin it.",
                0.6);
  }
  if (c.days < 2)
    return make(Decision::Keep, "Fresh installer \u2014 keep it until you've installed it.", 0.5);
  return make(Decision::Bin,
              "Installer from " + span(c.days) + " ago \u2014 once installed you don't need it.",
              0.85);
}

// The fallback, also reached by folders and projects that carry no project details. A generic name
// is binned at any age, while size counts only together with more than 180 untouched days.
Suggestion otherRule(const Context& c) {
  if (RE2::PartialMatch(c.name, genericName())) {
    return make(Decision::Bin,
                "Generic name (\u201c" + c.name + "\u201d) \u2014 usually a throwaway.", 0.5);
  }
  if (c.item.size > kHugeFile && c.days > 180) {
    return make(Decision::Bin, humanBytes(c.item.size) + " and untouched for " + span(c.days) + ".",
                0.5);
  }
  return make(Decision::Keep, "Nothing suggests it's clutter.", 0.3);
}

}  // namespace

Suggestion Suggest(const std::vector<Item>& duplicates, const std::string& home, TimePoint now,
                   const Item& item) {
  const Context c{item, std::string(BaseName(item.path)), relHome(item.path, home),
                  ageDays(now, item.mtime), localYear(item.mtime)};

  if (!duplicates.empty()) {
    const Item& oldest = duplicates.front();
    if (item.mtime >= oldest.mtime || oldest.status == Status::Kept ||
        oldest.status == Status::Filed) {
      return make(Decision::Bin,
                  "Exact copy of \u201c" + oldest.name + "\u201d in " + oldest.folder + ".", 0.9);
    }
  }
  const Kind kind = item.kind;
  if (kind == Kind::Code) {
    return c.fileInto("Projects/Snippets", "A loose code file \u2014 keep snippets together.",
                      0.45);
  }
  if (kind == Kind::Audio) return c.fileInto("Music/Files", "Keep loose audio together.", 0.45);
  if (kind == Kind::Photo) {
    if (RE2::PartialMatch(c.name, genericName()) && item.root == "Downloads") {
      return make(Decision::Bin, "Generic downloaded image name \u2014 probably a one-off.", 0.5);
    }
    return c.fileInto("Pictures/" + c.year, "Photos sorted by year.", 0.6);
  }
  if (kind == Kind::Video) {
    if (ToLower(c.name).starts_with("screen recording") && c.days > 30) {
      return make(Decision::Bin, "Screen recording from " + span(c.days) + " ago.", 0.6);
    }
    return c.fileInto("Videos/" + c.year, "Videos sorted by year.", 0.55);
  }
  if (kind == Kind::Folder && item.project) return folderRule(c, *item.project, now);
  if (kind == Kind::Archive) return archiveRule(c);
  if (kind == Kind::Project && item.project) return projectRule(c, *item.project, now);
  if (kind == Kind::Document) return documentRule(c);
  if (kind == Kind::Installer) return installerRule(c);
  if (kind == Kind::Screenshot) {
    if (c.days <= 60) {
      return c.fileInto("Pictures/Screenshots/" + c.year, "File screenshots by year.", 0.55);
    }
    return make(
        Decision::Bin,
        "Screenshot from " + span(c.days) + " ago \u2014 most are only useful for a few days.",
        0.6);
  }
  return otherRule(c);
}

}  // namespace brevanto
