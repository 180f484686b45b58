// The kind of a file, and the read-only name tables and expressions that the scanner, the
// project detector and the suggestions consult.
//
// Every table and expression is built once, on first use, and only read afterwards; all of them
// may be used from any number of threads without locking (compiled RE2 expressions are safe for
// concurrent matching).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/kinds.h"

namespace re2 {
class RE2;
}

namespace brevanto {

// Lower-case extension of a bare name or a full path, without the dot; empty when the last
// element has no dot. "Report.PDF" gives "pdf", "archive.tar.gz" "gz", ".bashrc" "bashrc", and
// "README" and "name." give "".
std::string Ext(std::string_view name);

// The kind of a file from its bare name and the full path of its folder: any kind but Project
// and Folder. Only photos and videos become screenshots, by their name or by a folder named
// "Screenshots" in any case.
Kind Classify(std::string_view name, std::string_view folder);

using NameSet = std::unordered_set<std::string>;

// Extension (in the Ext form) to kind; no extension is listed under two kinds, and none under
// Screenshot, Other, Project or Folder.
const std::unordered_map<std::string, Kind>& kindByExt();

// File and folder names that are never reported and never entered (compared exactly).
const NameSet& junkNames();
// Folder names that are never entered (compared exactly).
const NameSet& skipDirs();
// Folder extensions of libraries and bundles: never entered, never reported.
const NameSet& bundleExts();
// Folder extensions of package documents: such a folder is one Document.
const NameSet& packageDocExts();
// Folder names inside a project whose contents can be rebuilt (dependencies, build output).
const NameSet& depDirs();

// Names of screenshots and screen recordings, in many languages; anchored at the start.
const re2::RE2& screenshotName();
// Names that say nothing about the file ("Untitled.png", "image (3).jpg", "download.pdf").
const re2::RE2& genericName();
// Names with a browser's repeat-download suffix ("report (2).pdf", "report-1.pdf").
const re2::RE2& copySuffix();

// A document topic: names matching `pattern` belong in `dest` (relative to home, "/"-separated).
struct DocTopic {
  std::unique_ptr<const re2::RE2> pattern;
  std::string dest;
};
// The topics in the order they are tried; the first match wins.
const std::vector<DocTopic>& docTopics();

// Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace brevanto
