// Rendering one thumbnail: decode, check, scale, flatten, orient, encode. Thumbs has it done in a
// render worker (render_worker.h), which runs RenderThumbnail; renderGo is the same render in
// this process, which tests call to see its own errors (Get folds them into "no preview").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "previews/codec.h"

namespace brevanto {

// The longest side of a thumbnail, its JPEG quality, and the most pixels an image may have to be
// decoded at all.
inline constexpr int kThumbBox = 1200;
inline constexpr int kThumbQuality = 80;
inline constexpr int64_t kMaxPixels = 80000000;

// The memory every render of the process together may hold for decoded pixels: 512 MiB.
inline constexpr int64_t kRenderMemoryBudget = 536870912;

using RenderDeadline = std::chrono::steady_clock::time_point;
inline constexpr RenderDeadline kNoDeadline = RenderDeadline::max();

// A count of bytes shared by all renders. A render takes its share (the pixels it will decode
// whole, at the size it decodes them) before decoding and gives it back when it is done, so a few
// large images render one after the other instead of all holding their buffers at once. A share
// larger than the whole budget is cut to the budget: such an image renders when it is alone.
// Thread-safe.
class PixelBudget {
 public:
  explicit PixelBudget(int64_t limit) : limit_(limit) {}

  // Waits until `bytes` fit beside what is taken, or until `until`; false when the time ran out.
  // Returns the bytes actually taken through `taken` (the share cut to the budget).
  bool Take(int64_t bytes, RenderDeadline until, int64_t& taken);
  void Give(int64_t bytes);

  int64_t InUse() const;
  int64_t Peak() const;
  int Waiting() const;  // renders waiting for their share

 private:
  friend class PixelBudgetTesting;  // changes the limit (render_testing.h)

  mutable std::mutex mu_;
  std::condition_variable freed_;
  int64_t limit_;
  int64_t inUse_ = 0;
  int64_t peak_ = 0;
  int waiting_ = 0;
};

// The budget of every render in this process (kRenderMemoryBudget).
PixelBudget& RenderBudget();

// Renders the image at `src` into a JPEG (quality 80, mode 0600) at `out`, scaled to fit a
// 1200-pixel box (never enlarged), transparency flattened onto white, and turned upright from its
// EXIF orientation when `ext` is "jpg" or "jpeg". The decoder is chosen by the file's signature:
// JPEG, PNG, GIF (first frame), BMP, TIFF or WebP; anything else is refused without decoding. An
// image of more than 80,000,000 pixels is refused from its header alone with Errc::NoPreview.
// Other failures carry the decoder's or the file system's text. The render waits for its share of
// RenderBudget until `until`, then gives up with Errc::NoPreview. Safe to call from any thread.
// The decoders run in this process: the agent itself never calls it.
Result<void> renderGo(const std::filesystem::path& src, std::string_view ext,
                      const std::filesystem::path& out, RenderDeadline until = kNoDeadline);

// Asked for the bytes a render will hold for pixels before it decodes them; false when the render
// is to give up (it then ends with Errc::NoPreview).
using TakeShare = std::function<bool(int64_t bytes)>;

// The render itself, on the bytes of an image file already in memory: the JPEG of renderGo, or
// its error (`name` names the file in error texts). Reads nothing else and writes nothing; this
// is what the render worker runs for each request, and the fuzzer on arbitrary bytes.
Result<std::string> RenderThumbnail(std::string_view bytes, std::string_view ext,
                                    std::string_view name, const TakeShare& takeShare);

// Renders two tiny images in memory (a JPEG and a PNG made on the spot), so that whatever the image
// codec loads or starts on first use (its decoders, its threads) is in place; false when that
// fails. The render worker calls it before it locks itself down.
bool ImagingWarmUp();

// The size an image of w by h pixels is scaled to so that it fits inside a box by box square:
// unchanged when it already fits, else scaled by box / max(w, h), truncated, at least 1 pixel.
Size FitSize(int w, int h, int box);

}  // namespace brevanto
