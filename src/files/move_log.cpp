#include "files/move_log.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/platform.h"

namespace brevanto {
namespace fs = std::filesystem;

namespace {

// Whether the text begins with a character that Unicode counts as white space.
bool beginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r') return true;
  auto starts = [&](std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; };
  if (starts("\u0085") || starts("\u00a0") || starts("\u1680") || starts("\u2028") ||
      starts("\u2029") || starts("\u202f") || starts("\u205f") || starts("\u3000")) {
    return true;
  }
  // U+2000 to U+200A: E2 80 80 to E2 80 8A.
  return s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
         static_cast<unsigned char>(s[2]) <= 0x8A;
}

// The text of one field as CSVField wrote it.
std::string unquote(std::string_view field) {
  // csvField quotes every field that holds a double quote, so a field without the enclosing pair
  // was written as it is and needs no decoding.
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
  std::string out;
  // Runs between the enclosing quotes: "a""b" yields a, then one quote while its twin is skipped,
  // then b.
  for (size_t i = 1; i + 1 < field.size(); ++i) {
    out += field[i];
    if (field[i] == '"') ++i;  // a doubled quote stands for one
  }
  return out;
}

// The records of the log, newest first, as whole lines without their line feed. A record cut
// short by a crash has no line feed yet and is not counted.
std::vector<std::string_view> newestFirst(std::string_view text) {
  std::vector<std::string_view> lines;
  const size_t last = text.rfind('\n');
  if (last == std::string_view::npos) return lines;
  // Drops the final line feed and whatever follows it; the loop would otherwise begin with an
  // empty line. The views point into the caller's text, which must outlive them.
  text = text.substr(0, last);
  while (true) {
    const size_t nl = text.rfind('\n');
    lines.push_back(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return lines;
}

}  // namespace

std::string CSVField(std::string_view field) {
  const bool quote =
      field.find_first_of(",\"\r\n") != std::string_view::npos || beginsWithSpace(field);
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string RFC3339Local(TimePoint when) {
  using namespace std::chrono;
  const int64_t unix = UnixSeconds(when);
  const int offset = platform::LocalUTCOffset(unix);
  const sys_seconds local{seconds(unix + offset)};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (offset == 0) return out + "Z";
  const int abs = std::abs(offset);
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  return out;
}

std::string_view ToString(MoveAction action) {
  switch (action) {
    case MoveAction::Bin:
      return "bin";
    case MoveAction::File:
      return "file";
    case MoveAction::Restore:
      return "restore";
  }
  return "bin";
}

std::optional<MoveAction> ParseMoveAction(std::string_view text) {
  for (const auto action : {MoveAction::Bin, MoveAction::File, MoveAction::Restore}) {
    if (text == ToString(action)) return action;
  }
  return std::nullopt;
}

std::string MoveLogRecord(TimePoint when, MoveAction action, std::string_view from,
                          std::string_view to) {
  return CSVField(RFC3339Local(when)) + "," + CSVField(ToString(action)) + "," + CSVField(from) +
         "," + CSVField(to) + "\n";
}

Result<void> AppendMoveLog(const fs::path& bin, TimePoint when, MoveAction action,
                           std::string_view from, std::string_view to) {
  if (auto made = platform::MakePrivateDir(bin); !made) return made;
  return platform::AppendCreating(bin / kMoveLogName, kMoveLogHeader,
                                  MoveLogRecord(when, action, from, to), platform::Access::Shared);
}

std::optional<std::string> LastMoveFrom(const fs::path& bin, MoveAction action,
                                        std::string_view to) {
  auto text = platform::ReadWholeFile(bin / kMoveLogName);
  if (!text) return std::nullopt;
  // Times hold no comma, so a record is its time, ",", the action, ",", then "from" and "to".
  const std::string middle = "," + CSVField(ToString(action)) + ",";
  const std::string tail = "," + CSVField(to);
  for (std::string_view line : newestFirst(*text)) {
    const size_t at = line.find(middle);
    if (at == std::string_view::npos || !line.ends_with(tail)) continue;
    const size_t from = at + middle.size();
    if (from + tail.size() > line.size()) continue;
    return unquote(line.substr(from, line.size() - tail.size() - from));
  }
  return std::nullopt;
}

bool MoveLogged(const fs::path& bin, MoveAction action, std::string_view from,
                std::string_view to) {
  auto text = platform::ReadWholeFile(bin / kMoveLogName);
  if (!text) return false;
  const std::string record =
      "," + CSVField(ToString(action)) + "," + CSVField(from) + "," + CSVField(to) + "\n";
  return text->find(record) != std::string::npos;
}

std::vector<LoggedMove> RecentMoves(const fs::path& bin, size_t limit) {
  auto text = platform::ReadWholeFile(bin / kMoveLogName);
  if (!text) return {};
  // Fields as CSVField writes them; a line feed inside quotes belongs to the field.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < text->size() && (*text)[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      records.push_back(std::move(fields));
      fields.assign(1, std::string());
    } else {
      fields.back() += c;
    }
  }
  std::vector<LoggedMove> out;
  for (auto it = records.rbegin(); it != records.rend() && out.size() < limit; ++it) {
    if (it->size() != 4 || (*it)[0] == "time") continue;
    out.push_back(LoggedMove{ParseMoveAction((*it)[1]), (*it)[2], (*it)[3]});
  }
  return out;
}

}  // namespace brevanto
