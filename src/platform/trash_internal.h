// What the trash of every system shares: the error text, the numbering of names already taken,
// and the walk over the paths. Each system's file gives TrashOne.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace brevanto::platform::trash_internal {

// How many numbered names are tried before an item is given up as having no free name.
inline constexpr int kMaxNameTries = 10000;

// What went wrong (an error's own text) and what could not be done because of it. Built with
// braces, so that errno is read before the message is put together.
struct Failure {
  Failure(int err, std::string text)
      : why(std::generic_category().message(err)), message(std::move(text)) {}
  Failure(std::string reason, std::string text)
      : why(std::move(reason)), message(std::move(text)) {}

  std::string why;
  std::string message;
};

// The name an item takes on its nth try: "a.txt", "a.2.txt", "a.3.txt", ...; "folder",
// "folder.2", ...
std::filesystem::path CandidateName(const std::filesystem::path& base, int n);

// Moves one item, an absolute path that names it (never ending in a separator), into the
// system's trash, or into the one kept for `home` when that is given.
std::optional<Failure> TrashOne(const std::filesystem::path& item,
                                const std::filesystem::path& home);

}  // namespace brevanto::platform::trash_internal
