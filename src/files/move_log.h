// The move log "_moved.csv" in the Bin: one CSV record per move, for people to read. The file is
// only ever appended to; its header record is written when the file is created.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace brevanto {

// What a move did: put an entry in the Bin, filed it into a folder, or moved it back where it was.
enum class MoveAction { Bin, File, Restore };

// The word the move log and the move records hold for an action: "bin", "file" or "restore".
std::string_view ToString(MoveAction action);
// The action a word names; nothing for any other word.
std::optional<MoveAction> ParseMoveAction(std::string_view text);

inline constexpr std::string_view kMoveLogName = "_moved.csv";
inline constexpr std::string_view kMoveLogHeader = "time,action,from,to\n";

// One CSV field: enclosed in double quotes (with inner quotes doubled) when it holds a comma, a
// double quote, a carriage return or a line feed, or begins with white space; else as it is.
std::string CSVField(std::string_view field);

// Local time with seconds and the zone offset: "2024-05-01T10:20:30+02:00", "…Z" at offset zero.
std::string RFC3339Local(TimePoint when);

// One record of the log, ending in a line feed: time, action, the path before and the path after
// the move.
std::string MoveLogRecord(TimePoint when, MoveAction action, std::string_view from,
                          std::string_view to);

// Appends one record to the log in `bin`, creating the folder and the file (with the header) when
// missing.
Result<void> AppendMoveLog(const std::filesystem::path& bin, TimePoint when, MoveAction action,
                           std::string_view from, std::string_view to);

// The "from" path of the newest record in the log in `bin` with this action and this "to" path;
// nothing when there is none or the log cannot be read.
std::optional<std::string> LastMoveFrom(const std::filesystem::path& bin, MoveAction action,
                                        std::string_view to);

// Whether the log in `bin` holds a record of this move.
bool MoveLogged(const std::filesystem::path& bin, MoveAction action, std::string_view from,
                std::string_view to);

// One record of the log, as it was written.
struct LoggedMove {
  std::optional<MoveAction> action;  // none for a word this program does not write
  std::string from, to;
};

// The newest `limit` records of the log in `bin`, newest first. The header and a record cut short
// by a crash are left out; nothing when the log cannot be read.
std::vector<LoggedMove> RecentMoves(const std::filesystem::path& bin, size_t limit);

}  // namespace brevanto
