#include "previews/thumbnails.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"
#include "previews/render.h"

namespace brevanto {
namespace fs = std::filesystem;
namespace {

Error noPreview() { return Error{Errc::NoPreview, "no preview"}; }

int renderSlots() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(cpus / 2), 2, 64);
}

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

bool HasThumbnail(const Item& item) { return !IsFolderKind(item.kind) && IsImageExt(item.ext); }

namespace {

RenderPoolOptions withSlots(RenderPoolOptions o) {
  o.workers = renderSlots();
  return o;
}

}  // namespace

Thumbs::Thumbs(fs::path dir, RenderPoolOptions pool)
    : dir_(std::move(dir)), sem_(renderSlots()), pool_(withSlots(pool)) {
  // Without the folder no thumbnail can be made and every request answers "no preview"; the rest
  // of the program works, so this is logged rather than refused.
  if (auto r = platform::MakeDirs(dir_, platform::Access::Private); !r)
    Log("thumbnails: {}", r.error().text);
  const int workers = renderSlots();
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { GuardThread("thumbnails", [&] { prefetchLoop(); }); });
  }
}

Thumbs::~Thumbs() {
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
    queue_.clear();
    queued_.clear();
  }
  queueCv_.notify_all();
  workers_.clear();  // joins
}

fs::path Thumbs::CachePath(const Item& item) const {
  return dir_ / fmt::format("{}-{}-{}.jpg", item.id, item.mtime, item.size);
}

fs::path Thumbs::FailedPath(const Item& item) const {
  return dir_ / fmt::format("{}-{}-{}.failed", item.id, item.mtime, item.size);
}

Result<fs::path> Thumbs::Get(const Item& item, std::optional<std::chrono::milliseconds> wait) {
  if (!HasThumbnail(item)) return tl::unexpected(noPreview());
  const fs::path path = CachePath(item);
  if (fileExists(path)) return path;
  // An image that made its worker fail would most likely do it again.
  if (fileExists(FailedPath(item))) return tl::unexpected(noPreview());
  const RenderDeadline until = wait ? std::chrono::steady_clock::now() + *wait : kNoDeadline;

  std::promise<void> done;
  {
    std::unique_lock lock(mu_);
    if (auto it = inflight_.find(path); it != inflight_.end()) {
      std::shared_future<void> other = it->second;
      lock.unlock();
      if (until == kNoDeadline) {
        other.wait();
      } else if (other.wait_until(until) != std::future_status::ready) {
        return tl::unexpected(noPreview());
      }
      if (fileExists(path)) return path;
      return tl::unexpected(noPreview());
    }
    inflight_.emplace(path, done.get_future().share());
  }
  // Whatever happens below, waiters are released last, after the file is in place or known
  // missing.
  ScopeGuard release([&] {
    {
      std::lock_guard lock(mu_);
      inflight_.erase(path);
    }
    done.set_value();
  });
  // A render that finished between the first look and the claim has left its file behind.
  if (fileExists(path)) return path;
  if (fileExists(FailedPath(item))) return tl::unexpected(noPreview());

  // A request that waits here holds an HTTP worker, so it waits only so long; a prefetch waits
  // for its turn.
  if (until == kNoDeadline) {
    sem_.Acquire();
  } else if (!sem_.TryAcquireUntil(until)) {
    return tl::unexpected(noPreview());
  }
  ScopeGuard giveBack([&] { sem_.Release(); });
  return render(item, path, until);
}

Result<fs::path> Thumbs::render(const Item& item, const fs::path& out, RenderDeadline until) {
  ++renders_;
  const int now = ++active_;
  int peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  ScopeGuard leave([&] { --active_; });

  fs::path temp = out;
  temp += "." + RandomToken(6) + ".part";
  ScopeGuard removeTemp([&] {
    std::error_code ec;
    fs::remove(temp, ec);  // nothing left to remove after a successful rename
  });
  // The render's own error is not passed on: to the phone every failure looks the same.
  auto opened = platform::ReadOnlyFile::Open(platform::PathFromUTF8(item.path));
  if (!opened) return tl::unexpected(noPreview());
  RenderOutcome done = pool_.Render(*opened, item.ext, until);
  if (!done.fault.empty()) {
    if (done.byImage) {
      Log("thumbnails: no preview for {} (item {}): {}", item.path, item.id, done.fault);
      if (auto r = platform::WritePrivateFile(FailedPath(item), done.fault + "\n"); !r) {
        Log("thumbnails: {}", r.error().text);
      }
    } else {
      std::call_once(startFault_, [&] { Log("thumbnails: {}", done.fault); });
    }
  }
  if (!done.jpeg) return tl::unexpected(noPreview());
  if (auto r = platform::WritePrivateFile(temp, *done.jpeg); !r) {
    return tl::unexpected(noPreview());
  }
  if (auto r = platform::RenameReplace(temp, out); !r) return tl::unexpected(r.error());
  return out;
}

void Thumbs::Prefetch(const std::vector<Item>& items) {
  bool added = false;
  {
    std::lock_guard lock(queueMu_);
    for (const Item& item : items) {
      if (!HasThumbnail(item)) continue;
      // A page that is asked for again while its renders still wait adds nothing.
      if (!queued_.insert(CachePath(item)).second) continue;
      queue_.push_back(item);
      added = true;
    }
  }
  if (added) queueCv_.notify_all();
}

void Thumbs::prefetchLoop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_.erase(CachePath(item));
    }
    // Only warms the cache: a failure is answered when the phone asks for this thumbnail.
    (void)Get(item);
  }
}

void Thumbs::Purge(int64_t budget) {
  struct Entry {
    fs::path p;
    int64_t size = 0;
    int64_t mt = 0;
  };
  std::vector<Entry> files;
  int64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entryEc;
    // Only plain files are the cache's own; anything else is left alone and not counted.
    if (!it->is_regular_file(entryEc)) continue;
    const auto size = it->file_size(entryEc);
    if (entryEc) continue;
    const auto mtime = it->last_write_time(entryEc);
    if (entryEc) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        fs::file_time_type::clock::to_sys(mtime).time_since_epoch());
    files.push_back(Entry{it->path(), static_cast<int64_t>(size), secs.count()});
    total += static_cast<int64_t>(size);
  }
  if (total <= budget) return;

  // Oldest first; files of the same second keep name order.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.p < b.p; });
  std::stable_sort(files.begin(), files.end(),
                   [](const Entry& a, const Entry& b) { return a.mt < b.mt; });
  const int64_t target = budget * 3 / 4;
  for (const Entry& f : files) {
    if (total <= target) break;
    std::error_code removeEc;
    if (fs::remove(f.p, removeEc)) total -= f.size;
  }
}

Result<ImageAnswer> ThumbImage(Thumbs& thumbs, const Item& item) {
  auto path = thumbs.Get(item, kRequestRenderWait);
  if (!path) return tl::unexpected(path.error());
  return ImageAnswer{*path, std::string(kThumbContentType), std::string(kThumbCacheControl)};
}

Result<ImageAnswer> FullImage(Thumbs& thumbs, const Item& item) {
  const std::string_view mime = FullImageMIME(item.ext);
  // A folder or project whose name ends in ".jpg" is not an image to hand out whole.
  if (HasThumbnail(item) && !mime.empty() && item.size < kFullImageLimit &&
      item.status == Status::Pending) {
    return ImageAnswer{platform::PathFromUTF8(item.path), std::string(mime),
                       std::string(kFullCacheControl)};
  }
  return ThumbImage(thumbs, item);
}

}  // namespace brevanto
