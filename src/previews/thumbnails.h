// The thumbnail cache: small JPEGs of the user's images, rendered on demand or ahead of time,
// kept in the previews folder under names that change whenever the source file changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/semaphore.h"
#include "model/records.h"
#include "previews/image_types.h"
#include "previews/render.h"
#include "previews/render_worker.h"

namespace brevanto {

// Headers of the image routes.
inline constexpr std::string_view kThumbCacheControl = "private, max-age=86400";
inline constexpr std::string_view kFullCacheControl = "private, max-age=3600";
inline constexpr std::string_view kThumbContentType = "image/jpeg";

// What the cache may hold before Purge trims it; the scan purges with it after each successful
// scan: 800 MiB.
inline constexpr int64_t kThumbBudget = 838860800;

// How long a request handler waits for a render, a render slot and the render's share of the
// memory budget before it answers without the thumbnail.
inline constexpr std::chrono::milliseconds kRequestRenderWait{10000};

// Images of this size or more are never served whole to the phone: 25 MiB.
inline constexpr int64_t kFullImageLimit = 26214400;

// Whether the item gets a decoded thumbnail: a file (not a project or folder) whose extension is
// one of the image extensions (IsImageExt). This is the "image" preview kind.
bool HasThumbnail(const Item& item);

// The cache of rendered thumbnails in one folder. Created once and shared by every request
// handler, the prefetch workers it owns and the scan; all methods are safe to call from any thread.
//
// Get renders each cache file at most once at a time: concurrent calls for the same item wait for
// the one render. At most max(2, logical processors / 2) renders run at once, each in a render
// worker process (RenderPool), so an image that crashes or hangs its decoder costs that image's
// thumbnail only. Such an image is remembered by a marker file beside the cache files ("<id>-
// <mtime>-<size>.failed", trimmed by Purge like them), logged once and not rendered again until
// the file changes. Files appear only by rename, so a cache file is always complete. The
// destructor drops prefetches that have not started and joins the workers; Get calls of other
// threads must have returned before it runs.
class Thumbs {
 public:
  // Creates the folder (0700) and its parents; a failure is ignored (every render then fails).
  // The pool's `workers` is set to the number of render slots.
  explicit Thumbs(std::filesystem::path dir, RenderPoolOptions pool = {});
  ~Thumbs();
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

  // The cache file of the item: "<id>-<mtime>-<size>.jpg" in the folder.
  std::filesystem::path CachePath(const Item& item) const;
  // The marker of an item whose render made its worker fail: "<id>-<mtime>-<size>.failed".
  std::filesystem::path FailedPath(const Item& item) const;

  // The path of the item's thumbnail, rendered first when missing. Errc::NoPreview "no preview"
  // for an item that is not an image or cannot be rendered; the rename's own error when the
  // finished thumbnail cannot be put in place. Uses the item's id, kind, ext (lower case, without
  // the dot), size, mtime and path. With a `wait`, gives up with "no preview" when the render
  // of another caller, a free slot or the memory to decode the image takes longer than that;
  // without one (prefetching), waits as long as it takes.
  Result<std::filesystem::path> Get(const Item& item,
                                    std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // Queues the image items for rendering in the background, in order, and returns at once.
  void Prefetch(const std::vector<Item>& items);

  // When the folder holds more than `budget` bytes, deletes files from the oldest on until it
  // holds at most three quarters of it. Reports nothing; a file that cannot be deleted stays.
  void Purge(int64_t budget);

  // Renders started since construction (for tests and the benchmark).
  int64_t Renders() const { return renders_.load(); }
  // The most renders that ran at the same moment.
  int Peak() const { return peak_.load(); }

 private:
  Result<std::filesystem::path> render(const Item& item, const std::filesystem::path& out,
                                       RenderDeadline until);
  void prefetchLoop();

  const std::filesystem::path dir_;

  std::mutex mu_;  // guards inflight_ only; never held across I/O or while waiting
  std::map<std::filesystem::path, std::shared_future<void>> inflight_;

  Semaphore sem_;
  RenderPool pool_;
  std::once_flag startFault_;  // a worker that cannot start is logged once

  std::atomic<int64_t> renders_{0};
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};

  std::mutex queueMu_;  // guards queue_, queued_ and stopping_
  std::condition_variable queueCv_;
  bool stopping_ = false;  // set once, by the destructor: the prefetch threads end
  std::deque<Item> queue_;
  std::set<std::filesystem::path> queued_;  // cache paths waiting in queue_
  std::vector<std::jthread> workers_;       // last member: joined before the rest goes
};

// The route answers of the image routes: the file to serve and its headers.
struct ImageAnswer {
  std::filesystem::path file;
  std::string contentType;
  std::string cacheControl;
};

// GET /api/thumb/{id}: the thumbnail with kThumbCacheControl, or the error of Get, which waits at
// most kRequestRenderWait (the route answers 404 {"error":"no preview"} for any error).
Result<ImageAnswer> ThumbImage(Thumbs& thumbs, const Item& item);

// GET /api/full/{id}: the user's own file when its extension has a FullImageMIME, its stored size
// is below kFullImageLimit and it is still pending (kFullCacheControl); otherwise exactly the
// answer of ThumbImage.
Result<ImageAnswer> FullImage(Thumbs& thumbs, const Item& item);

}  // namespace brevanto
