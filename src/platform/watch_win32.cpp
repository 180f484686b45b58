// Folder watches through ReadDirectoryChangesW: each folder is opened once and read overlapped,
// and every read completes on one completion port, so the one thread that waits serves all of
// them however many there are.
#include <windows.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/path_utf8.h"
#include "platform/watch.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace {

// What makes a scan see something different: entries made, removed or renamed, contents
// written (a download in progress writes often: each write pushes the quiet period on), times,
// sizes and attributes changed.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kBufferBytes = 16 * 1024;
// The completion key that only wakes the waiting thread.
constexpr ULONG_PTR kWakeKey = 0;

// One watched folder. Its OVERLAPPED and buffer belong to the system while a read is pending,
// so an entry is freed only once its read has completed (or been cancelled and completed).
struct Entry {
  OwnedHandle dir;
  OVERLAPPED ov{};
  alignas(DWORD) char buf[kBufferBytes];
  uint64_t identity = 0;  // volume serial and file index: two paths of one folder share an entry
  bool pending = false;   // a read is outstanding
  bool dead = false;      // the folder went away or can no longer be read
};

uint64_t identityOf(HANDLE dir) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir, &info)) return 0;
  return (uint64_t{info.dwVolumeSerialNumber} << 48) ^
         ((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
}

bool arm(Entry& e) {
  e.ov = OVERLAPPED{};
  DWORD unused = 0;
  e.pending = ::ReadDirectoryChangesW(e.dir.Get(), e.buf, kBufferBytes, FALSE, kFilter, &unused,
                                      &e.ov, nullptr) != 0;
  e.dead = !e.pending;
  return e.pending;
}

}  // namespace

struct FolderWatch::Impl {
  OwnedHandle port;
  std::mutex mu;  // guards entries, byPath and retiring
  std::list<std::unique_ptr<Entry>> entries;
  std::map<std::string, Entry*> byPath;
  // Let go of, their reads cancelled; freed when the cancellation completes.
  std::list<std::unique_ptr<Entry>> retiring;

  void retire(Entry* e) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& p) { return p.get() == e; });
    if (it == entries.end()) return;
    std::unique_ptr<Entry> owned = std::move(*it);
    entries.erase(it);
    if (owned->pending) {
      ::CancelIoEx(owned->dir.Get(), &owned->ov);
      retiring.push_back(std::move(owned));
    }
  }

  // Takes in one completion: true when it tells of a change.
  bool complete(Entry* e, bool ok, DWORD bytes) {
    std::lock_guard lock(mu);
    e->pending = false;
    auto r = std::find_if(retiring.begin(), retiring.end(), [&](auto& p) { return p.get() == e; });
    if (r != retiring.end()) {
      retiring.erase(r);
      return false;
    }
    // Every completion of a live watch tells of a change: one with entries listed, one with none
    // (changes were lost for want of room) and a failed one (the folder went away).
    (void)bytes;
    if (!ok || !arm(*e)) e->dead = true;
    return true;
  }

  ~Impl() {
    std::unique_lock lock(mu);
    for (auto& e : entries) {
      if (e->pending) ::CancelIoEx(e->dir.Get(), &e->ov);
    }
    for (auto& e : entries) retiring.push_back(std::move(e));
    entries.clear();
    // Every cancelled read completes on the port; only then may its memory go.
    while (std::any_of(retiring.begin(), retiring.end(), [](auto& e) { return e->pending; })) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      lock.unlock();
      const BOOL ok = ::GetQueuedCompletionStatus(port.Get(), &bytes, &key, &ov, 1000);
      lock.lock();
      if (!ok && ov == nullptr) break;  // nothing more will come
      if (key != kWakeKey) reinterpret_cast<Entry*>(key)->pending = false;
    }
    // A read the system never finished keeps its memory: leaking it is safe, freeing it is not.
    for (auto& e : retiring) {
      if (e->pending) (void)e.release();
    }
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::~FolderWatch() = default;

Result<std::unique_ptr<FolderWatch>> FolderWatch::Open() {
  auto impl = std::make_unique<Impl>();
  impl->port = OwnedHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!impl->port.Valid()) return tl::unexpected(FromWin32(::GetLastError(), "watch"));
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

FolderWatch::Watched FolderWatch::Set(const std::vector<std::string>& folders) {
  std::lock_guard lock(impl_->mu);
  Watched out;
  std::map<std::string, Entry*> now;
  std::vector<Entry*> kept;
  for (const std::string& folder : folders) {
    // A folder watched already keeps its entry, unless it went away since and may be back.
    if (auto it = impl_->byPath.find(folder); it != impl_->byPath.end() && !it->second->dead) {
      now[folder] = it->second;
      kept.push_back(it->second);
      continue;
    }
    // Deleting and renaming stay allowed: the watch must never keep the person from their files.
    OwnedHandle dir(::CreateFileW(PathFromUTF8(folder).wstring().c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                  nullptr));
    if (!dir.Valid()) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      continue;
    }
    const uint64_t identity = identityOf(dir.Get());
    Entry* same = nullptr;
    for (auto& e : impl_->entries) {
      if (!e->dead && e->identity == identity) same = e.get();
    }
    if (same != nullptr) {
      now[folder] = same;
      kept.push_back(same);
      continue;
    }
    auto entry = std::make_unique<Entry>();
    entry->dir = std::move(dir);
    entry->identity = identity;
    if (::CreateIoCompletionPort(entry->dir.Get(), impl_->port.Get(),
                                 reinterpret_cast<ULONG_PTR>(entry.get()), 0) == nullptr) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_NO_SYSTEM_RESOURCES) {
        out.limitReached = true;
        break;
      }
      continue;
    }
    if (!arm(*entry)) continue;
    now[folder] = entry.get();
    kept.push_back(entry.get());
    impl_->entries.push_back(std::move(entry));
  }
  // Entries no longer listed under any path are let go.
  std::vector<Entry*> drop;
  for (auto& e : impl_->entries) {
    if (std::find(kept.begin(), kept.end(), e.get()) == kept.end()) drop.push_back(e.get());
  }
  for (Entry* e : drop) impl_->retire(e);
  impl_->byPath = std::move(now);
  std::sort(kept.begin(), kept.end());
  out.count = static_cast<size_t>(std::unique(kept.begin(), kept.end()) - kept.begin());
  return out;
}

bool FolderWatch::Wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  if (stop.stop_requested()) return false;
  std::stop_callback onStop(
      stop, [this] { ::PostQueuedCompletionStatus(impl_->port.Get(), 0, kWakeKey, nullptr); });
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool changed = false;
  for (;;) {
    DWORD wait = 0;
    if (!changed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      wait = static_cast<DWORD>(std::max<int64_t>(0, left.count()));
    }
    OVERLAPPED_ENTRY got[64];
    ULONG n = 0;
    // With a change seen, what else is queued is taken in without waiting, so one burst of
    // changes is one answer.
    if (!::GetQueuedCompletionStatusEx(impl_->port.Get(), got, 64, &n, wait, FALSE) || n == 0) {
      return changed && !stop.stop_requested();
    }
    for (ULONG i = 0; i < n; ++i) {
      if (got[i].lpCompletionKey == kWakeKey) continue;
      auto* e = reinterpret_cast<Entry*>(got[i].lpCompletionKey);
      const auto status = static_cast<LONG>(got[i].lpOverlapped->Internal);
      if (impl_->complete(e, status >= 0, got[i].dwNumberOfBytesTransferred)) changed = true;
    }
    if (stop.stop_requested()) return false;
  }
}

}  // namespace brevanto::platform
