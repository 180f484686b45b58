#include "previews/render.h"

#include <algorithm>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/platform.h"
#include "previews/bmp.h"
#include "previews/codec.h"
#include "previews/exif.h"

namespace brevanto {
namespace {

// Reads bytes in memory as a stream, without a copy.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view b) {
    char* p = const_cast<char*>(b.data());
    setg(p, p, p + b.size());
  }
};

}  // namespace

bool PixelBudget::Take(int64_t bytes, RenderDeadline until, int64_t& taken) {
  std::unique_lock lock(mu_);
  taken = std::min(bytes, limit_);
  ++waiting_;
  const auto fitsNow = [&] { return inUse_ + taken <= limit_ || inUse_ == 0; };
  bool fits = true;
  if (until == kNoDeadline) {
    freed_.wait(lock, fitsNow);
  } else {
    fits = freed_.wait_until(lock, until, fitsNow);
  }
  --waiting_;
  if (!fits) return false;
  inUse_ += taken;
  peak_ = std::max(peak_, inUse_);
  return true;
}

void PixelBudget::Give(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    inUse_ -= bytes;
  }
  freed_.notify_all();
}

int64_t PixelBudget::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

int64_t PixelBudget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

int PixelBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

PixelBudget& RenderBudget() {
  static PixelBudget budget(kRenderMemoryBudget);
  return budget;
}

namespace {

// A share of RenderBudget, given back when the render ends however it ends.
class Share {
 public:
  Share() = default;
  ~Share() {
    if (bytes_ > 0) RenderBudget().Give(bytes_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  bool Take(int64_t bytes, RenderDeadline until) {
    int64_t taken = 0;
    if (!RenderBudget().Take(bytes, until, taken)) return false;
    bytes_ = taken;
    return true;
  }

 private:
  int64_t bytes_ = 0;
};

}  // namespace

Size FitSize(int w, int h, int box) {
  if (w <= box && h <= box) return Size{w, h};
  const double scale = static_cast<double>(box) / std::max(w, h);
  return Size{std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale))};
}

Result<std::string> RenderThumbnail(std::string_view bytes, std::string_view ext,
                                    std::string_view name, const TakeShare& takeShare) {
  const std::string src(name);
  const ImageFormat format = SniffImage(bytes.substr(0, 16));
  if (format == ImageFormat::Unknown) return Fail("decode " + src + ": unknown image format");
  if (!CodecReady()) return Fail("decode " + src + ": image library unavailable");

  // The stored size decides everything below; the decoder may hand over a scaled-down image.
  Size stored;
  const auto share = [&](int64_t decodedBytes) -> Result<void> {
    const Size target = FitSize(stored.w, stored.h, kThumbBox);
    const int64_t need = decodedBytes + int64_t{target.w} * target.h * 3;
    if (!takeShare(need)) return Fail(Errc::NoPreview, "no preview");
    return {};
  };
  std::optional<ImageDecoder> decoder;
  if (format == ImageFormat::Bmp) {
    auto header = ReadBMPHeader(bytes, src);
    if (!header) return tl::unexpected(header.error());
    stored = Size{header->w, header->h};
    if (int64_t{stored.w} * stored.h > kMaxPixels) return Fail(Errc::NoPreview, "no preview");
    if (auto r = share(int64_t{stored.w} * stored.h * 4); !r) return tl::unexpected(r.error());
    auto decoded = DecodeBMP(bytes, src);
    if (!decoded) return tl::unexpected(decoded.error());
    auto opened = ImageDecoder::FromPixels(
        Pixels{decoded->w, decoded->h, decoded->bands, std::move(decoded->pixels)}, src);
    if (!opened) return tl::unexpected(opened.error());
    decoder.emplace(std::move(*opened));
  } else {
    auto opened = ImageDecoder::Open(format, bytes, src);
    if (!opened) return tl::unexpected(opened.error());
    decoder.emplace(std::move(*opened));
    stored = decoder->Stored();
    // Refused from the header alone: no pixel memory has been taken yet.
    if (int64_t{stored.w} * stored.h > kMaxPixels) return Fail(Errc::NoPreview, "no preview");
    if (auto r = decoder->DecodeFor(FitSize(stored.w, stored.h, kThumbBox)); !r) {
      return tl::unexpected(r.error());
    }
    if (auto r = share(decoder->DecodedBytes()); !r) return tl::unexpected(r.error());
  }

  int orientation = 1;
  if (ext == "jpg" || ext == "jpeg") {
    ViewBuf view(bytes);
    std::istream in(&view);
    orientation = jpegOrientation(in);
  }

  // Scaling comes before turning, so the long side is at most the box whichever way it turns.
  auto thumb = decoder->Fit(FitSize(stored.w, stored.h, kThumbBox));
  if (!thumb) return tl::unexpected(thumb.error());
  decoder.reset();
  return EncodeJPEG(OrientPixels(std::move(*thumb), orientation), kThumbQuality);
}

bool ImagingWarmUp() {
  if (!CodecReady()) return false;
  // A colour JPEG, as most photos are, and the PNG of the pairing codes.
  const Pixels colour{16, 12, 3, std::string(16 * 12 * 3, '\0')};
  const Pixels grey{16, 12, 1, std::string(16 * 12, '\0')};
  const Result<std::string> made[] = {EncodeJPEG(colour, kThumbQuality), EncodeBilevelPNG(grey)};
  bool ok = true;
  const char* const exts[] = {"jpg", "png"};
  for (size_t i = 0; i < 2; ++i) {
    ok = made[i] &&
         RenderThumbnail(*made[i], exts[i], "warm-up", [](int64_t) { return true; }).has_value() &&
         ok;
  }
  return ok;
}

Result<void> renderGo(const std::filesystem::path& src, std::string_view ext,
                      const std::filesystem::path& out, RenderDeadline until) {
  // Opened once, never through a link and never waiting on a pipe put in the file's place; the
  // decoders read that same file's bytes where the mapping puts them.
  auto opened = platform::ReadOnlyFile::Open(src);
  if (!opened) return tl::unexpected(opened.error());
  auto mapped = platform::MappedFile::Map(*opened);
  if (!mapped) return tl::unexpected(mapped.error());
  // The share is given back last, once every buffer of the render is gone.
  Share share;
  auto jpeg = RenderThumbnail(mapped->Bytes(), ext, src.string(),
                              [&](int64_t bytes) { return share.Take(bytes, until); });
  if (!jpeg) return tl::unexpected(jpeg.error());
  return platform::WritePrivateFile(out, *jpeg);
}

}  // namespace brevanto
