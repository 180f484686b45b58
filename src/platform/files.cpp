// The parts of the files facility that are the same on every system.
#include "platform/files.h"

namespace brevanto::platform {

Result<HeldRecord> HeldRecord::fill(HeldRecord record, std::string_view text) {
  if (auto w = record.Append(text); !w) {
    record.Remove();
    return tl::unexpected(w.error());
  }
  if (auto synced = SyncDir(record.path_.parent_path()); !synced) {
    record.Remove();
    return tl::unexpected(synced.error());
  }
  return record;
}

}  // namespace brevanto::platform
