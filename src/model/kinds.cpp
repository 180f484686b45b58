/*
 * Turns the model's enums into their fixed texts and back. The ToString switches hold the texts,
 * and parse finds a value by comparing the input with ToString of each entry in a table, so the
 * two directions cannot drift apart. Outcome has no texts of its own but borrows those of Status
 * through StatusAfter. A new enumerator needs both its switch case and its table entry: without
 * the latter it can be written but not parsed back.
 */
#include "model/kinds.h"

namespace brevanto {
namespace {

// Every value of each enum, in declaration order; parsing looks for the one whose text matches.
constexpr Kind kKinds[] = {Kind::Photo,    Kind::Screenshot, Kind::Video,     Kind::Audio,
                           Kind::Document, Kind::Archive,    Kind::Installer, Kind::Code,
                           Kind::Other,    Kind::Project,    Kind::Folder};
constexpr Status kStatuses[] = {Status::Pending, Status::Kept, Status::Binned, Status::Filed};
constexpr Outcome kOutcomes[] = {Outcome::Kept, Outcome::Binned, Outcome::Filed};
constexpr Decision kDecisions[] = {Decision::Bin, Decision::Keep, Decision::File, Decision::Later};

// Linear search; N is deduced from the table, so a longer table needs no other change here. With
// kDecisions, "file" fails against "bin" and "keep", then matches the third entry and gives
// Decision::File; "File" matches none and gives nothing.
template <class E, size_t N>
std::optional<E> parse(const E (&values)[N], std::string_view text) {
  for (const E v : values) {
    if (ToString(v) == text) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ToString(Kind kind) {
  switch (kind) {
    case Kind::Photo:
      return "photo";
    case Kind::Screenshot:
      return "screenshot";
    case Kind::Video:
      return "video";
    case Kind::Audio:
      return "audio";
    case Kind::Document:
      return "document";
    case Kind::Archive:
      return "archive";
    case Kind::Installer:
      return "installer";
    case Kind::Code:
      return "code";
    case Kind::Other:
      return "other";
    case Kind::Project:
      return "project";
    case Kind::Folder:
      return "folder";
  }
  return "other";  // not reached: every enumerator is listed above
}

std::string_view ToString(Status status) {
  switch (status) {
    case Status::Pending:
      return "pending";
    case Status::Kept:
      return "kept";
    case Status::Binned:
      return "binned";
    case Status::Filed:
      return "filed";
  }
  return "pending";  // not reached
}

// Outcome::Filed becomes Status::Filed and so "filed"; changing a status text therefore changes
// the outcome text too.
std::string_view ToString(Outcome outcome) { return ToString(StatusAfter(outcome)); }

std::string_view ToString(Decision decision) {
  switch (decision) {
    case Decision::Bin:
      return "bin";
    case Decision::Keep:
      return "keep";
    case Decision::File:
      return "file";
    case Decision::Later:
      return "later";
  }
  return "later";  // not reached
}

std::optional<Kind> ParseKind(std::string_view text) { return parse(kKinds, text); }
std::optional<Status> ParseStatus(std::string_view text) { return parse(kStatuses, text); }
std::optional<Outcome> ParseOutcome(std::string_view text) { return parse(kOutcomes, text); }
std::optional<Decision> ParseDecision(std::string_view text) { return parse(kDecisions, text); }

// No outcome maps to Pending, which is why ParseOutcome gives nothing for "pending" although
// ParseStatus accepts it.
Status StatusAfter(Outcome outcome) {
  switch (outcome) {
    case Outcome::Kept:
      return Status::Kept;
    case Outcome::Binned:
      return Status::Binned;
    case Outcome::Filed:
      return Status::Filed;
  }
  return Status::Kept;  // not reached
}

bool IsFolderKind(Kind kind) { return kind == Kind::Project || kind == Kind::Folder; }

}  // namespace brevanto
