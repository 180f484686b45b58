// The small vocabularies items are described and sorted with: what a file is, where it stands,
// what a person chose for it and what came of that. Inside the program they are enums; their
// texts are what the database stores and what the phone reads, and ToString and the Parse
// functions below are the only places those texts are written.
//
// Parsing is exact (byte for byte, as SQL compares the same texts) and gives nothing for any other
// text, so a damaged stored value is told apart from a real one; each reader decides what such a
// value means. All functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace brevanto {

// What an item is: the kind of a file from its extension (and, for screenshots, its name or
// folder), or one of the two kinds of folder items.
enum class Kind {
  Photo,       // "photo"
  Screenshot,  // "screenshot": a photo or video named or filed as a screen capture
  Video,       // "video"
  Audio,       // "audio"
  Document,    // "document", including package documents (folders such as ".pages")
  Archive,     // "archive"
  Installer,   // "installer", including app bundles found loose in Downloads or on the Desktop
  Code,        // "code"
  Other,       // "other": any other file
  Project,     // "project": a folder holding a code project, measured as one item
  Folder,      // "folder": a direct subfolder of Downloads or the Desktop judged as one item
};

// Where an item stands. Every status but Pending is the result of a decision.
enum class Status {
  Pending,  // "pending": waiting for a decision
  Kept,     // "kept"
  Binned,   // "binned": moved into the Bin
  Filed,    // "filed": moved into (or left in) a destination folder
};

// What a decision made of an item, as the undo history and the daily ledger record it. Its text
// is the text of the status it leaves the item in.
enum class Outcome { Kept, Binned, Filed };

// What a person chose for one card ("bin", "keep", "file", "later"), and what a suggestion
// proposes (never Later).
enum class Decision { Bin, Keep, File, Later };

std::string_view ToString(Kind kind);
std::string_view ToString(Status status);
std::string_view ToString(Outcome outcome);
std::string_view ToString(Decision decision);

std::optional<Kind> ParseKind(std::string_view text);
std::optional<Status> ParseStatus(std::string_view text);
std::optional<Outcome> ParseOutcome(std::string_view text);
std::optional<Decision> ParseDecision(std::string_view text);

// The status an item is left in by a decision with this outcome.
Status StatusAfter(Outcome outcome);

// Project and Folder: items that are folders measured as a whole, with no extension or preview.
bool IsFolderKind(Kind kind);

}  // namespace brevanto
