#include "previews/render.h"

#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/platform.h"
#include "previews/bmp.h"
#include "previews/exif.h"

namespace brevanto {
namespace {

enum class Format { Unknown, Jpeg, Png, Gif, Bmp, Tiff, Webp };

// The format named by the file's first bytes. Only these six are ever handed to a decoder; the
// extension plays no part, so a renamed file is decoded as what it is.
Format sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\xFF\xD8\xFF"sv)) return Format::Jpeg;
  if (b.starts_with("\x89PNG\r\n\x1A\n"sv)) return Format::Png;
  if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return Format::Gif;
  if (b.starts_with("BM"sv)) return Format::Bmp;
  if (b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv)) return Format::Tiff;
  if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return Format::Webp;
  return Format::Unknown;
}

}  // namespace

// Every loader that is not one of the six above is blocked inside libvips, so nothing can reach
// them even by mistake.
bool imagingReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (VIPS_INIT("brevanto") != 0) {
      vips_error_clear();
      return;
    }
    vips_block_untrusted_set(TRUE);
    // A damaged image makes the decoders warn once per tile on standard error; the render's
    // error already says all the caller needs.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Thumbnails are rendered once each; caching operations would only pin memory and open files.
    vips_cache_set_max(0);
    ok = true;
  });
  return ok;
}

namespace {

// Owns one libvips object reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

using Image = Ref<VipsImage>;

Error vipsError(std::string_view context) {
  std::string text(context);
  text += ": ";
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  text += detail.empty() ? "image error" : detail;
  return Error{Errc::Internal, std::move(text)};
}

// Runs the format's loader on a fresh source over `bytes` (read where they are, never copied).
// Loading reads the header only; pixels are decoded when they are first needed, in one pass from
// the top.
Result<void> load(Format format, std::string_view bytes, std::string_view name, int shrink,
                  Image& out) {
  Ref<VipsSource> source(vips_source_new_from_memory(bytes.data(), bytes.size()));
  if (!source.get()) return tl::unexpected(vipsError("open " + std::string(name)));
  int rc = -1;
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  const auto failOn = VIPS_FAIL_ON_TRUNCATED;
  switch (format) {
    case Format::Jpeg:
      rc = vips_jpegload_source(source.get(), out.out(), "access", access, "fail_on", failOn,
                                "shrink", shrink, nullptr);
      break;
    case Format::Png:
      rc = vips_pngload_source(source.get(), out.out(), "access", access, "fail_on", failOn,
                               nullptr);
      break;
    case Format::Gif:
      rc = vips_gifload_source(source.get(), out.out(), "access", access, "fail_on", failOn,
                               nullptr);
      break;
    case Format::Tiff:
      rc = vips_tiffload_source(source.get(), out.out(), "access", access, "fail_on", failOn,
                                nullptr);
      break;
    case Format::Webp:
      rc = vips_webpload_source(source.get(), out.out(), "access", access, "fail_on", failOn,
                                nullptr);
      break;
    case Format::Bmp:
    case Format::Unknown:
      break;
  }
  if (rc != 0) return tl::unexpected(vipsError("decode " + std::string(name)));
  return {};
}

// The largest JPEG scale-down (1/2, 1/4, 1/8) that still leaves at least the target size, so the
// decoder skips most of the work of a large photo and the resize has less to do.
// Both sides are compared rounded down: the decoder cannot make a side shorter than one pixel,
// so a shrink that would leave none (a 1-pixel side) is not asked for at all.
int jpegShrink(int w, int h, Size target) {
  for (int s : {8, 4, 2}) {
    if (w / s >= target.w && h / s >= target.h) return s;
  }
  return 1;
}

// A thumbnail of the decoded image: 8-bit sRGB, any transparency over white, scaled to `target`.
Result<void> fitAndFlatten(Image& img, Size target) {
  Image next;
  if (vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(img.get(), next.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return tl::unexpected(vipsError("colour"));
    }
    img.reset(next.release());
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(img.get(), next.out(), nullptr) != 0) {
      return tl::unexpected(vipsError("cast"));
    }
    img.reset(next.release());
  }
  // Flattening before scaling blends exactly as compositing the scaled image over white would,
  // without the dark fringes that scaling unpremultiplied colour gives.
  if (vips_image_hasalpha(img.get())) {
    VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
    const int rc = vips_flatten(img.get(), next.out(), "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return tl::unexpected(vipsError("flatten"));
    img.reset(next.release());
  }
  if (vips_image_get_bands(img.get()) > 3) {
    if (vips_extract_band(img.get(), next.out(), 0, "n", 3, nullptr) != 0) {
      return tl::unexpected(vipsError("bands"));
    }
    img.reset(next.release());
  }

  const int w = vips_image_get_width(img.get());
  const int h = vips_image_get_height(img.get());
  if (w != target.w || h != target.h) {
    const double hscale = static_cast<double>(target.w) / w;
    const double vscale = static_cast<double>(target.h) / h;
    if (vips_resize(img.get(), next.out(), hscale, "vscale", vscale, nullptr) != 0) {
      return tl::unexpected(vipsError("resize"));
    }
    img.reset(next.release());
    // The resampler rounds; pin the result to the exact size promised.
    const int rw = vips_image_get_width(img.get());
    const int rh = vips_image_get_height(img.get());
    if (rw != target.w || rh != target.h) {
      if (vips_embed(img.get(), next.out(), 0, 0, target.w, target.h, "extend", VIPS_EXTEND_COPY,
                     nullptr) != 0) {
        return tl::unexpected(vipsError("resize"));
      }
      img.reset(next.release());
    }
  }
  // Decode and scale now, in one pass, so that turning the small result needs no second read.
  VipsImage* memory = vips_image_copy_memory(img.get());
  if (!memory) return tl::unexpected(vipsError("decode"));
  img.reset(memory);
  return {};
}

// Turns the image as EXIF orientation o says; 1 and unknown values leave it as it is.
Result<void> orientImage(Image& img, int o) {
  if (o < 2 || o > 8) return {};
  Image next;
  int rc = 0;
  switch (o) {
    case 2:
      rc = vips_flip(img.get(), next.out(), VIPS_DIRECTION_HORIZONTAL, nullptr);
      break;
    case 3:
      rc = vips_rot(img.get(), next.out(), VIPS_ANGLE_D180, nullptr);
      break;
    case 4:
      rc = vips_flip(img.get(), next.out(), VIPS_DIRECTION_VERTICAL, nullptr);
      break;
    case 6:
      rc = vips_rot(img.get(), next.out(), VIPS_ANGLE_D90, nullptr);
      break;
    case 8:
      rc = vips_rot(img.get(), next.out(), VIPS_ANGLE_D270, nullptr);
      break;
    case 5:
    case 7: {
      // A quarter turn clockwise followed by a mirror gives the two diagonal mirrors.
      Image turned;
      rc = vips_rot(img.get(), turned.out(), VIPS_ANGLE_D90, nullptr);
      if (rc == 0) {
        rc = vips_flip(turned.get(), next.out(),
                       o == 5 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL, nullptr);
      }
      break;
    }
  }
  if (rc != 0) return tl::unexpected(vipsError("orient"));
  img.reset(next.release());
  return {};
}

Result<std::string> encodeJPEG(Image& img) {
  void* buf = nullptr;
  size_t len = 0;
  // Metadata is stripped: an orientation tag carried over would make viewers turn the already
  // upright pixels a second time.
  if (vips_jpegsave_buffer(img.get(), &buf, &len, "Q", 80, "strip", TRUE, nullptr) != 0) {
    return tl::unexpected(vipsError("encode"));
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buf, &g_free);
  return std::string(static_cast<const char*>(buf), len);
}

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

Size fitSize(int w, int h, int box) {
  if (w <= box && h <= box) return Size{w, h};
  const double scale = static_cast<double>(box) / std::max(w, h);
  return Size{std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale))};
}

Result<std::string> RenderThumbnail(std::string_view bytes, std::string_view ext,
                                    std::string_view name, const TakeShare& takeShare) {
  const std::string src(name);
  const Format format = sniff(bytes.substr(0, 16));
  if (format == Format::Unknown) return Fail("decode " + src + ": unknown image format");
  if (!imagingReady()) return Fail("decode " + src + ": image library unavailable");

  // The stored size decides everything below; the decoder may hand over a scaled-down image.
  // The bitmap's pixels are declared before the image that reads them, so they outlive it.
  std::optional<Bitmap> bmp;
  Image img;
  Size stored;
  const auto share = [&](int64_t decodedPixels, int64_t bytesPerPixel) -> Result<void> {
    const Size target = fitSize(stored.w, stored.h, kThumbBox);
    const int64_t need = decodedPixels * bytesPerPixel + int64_t{target.w} * target.h * 3;
    if (!takeShare(need)) return Fail(Errc::NoPreview, "no preview");
    return {};
  };
  if (format == Format::Bmp) {
    auto header = bmpHeader(bytes, src);
    if (!header) return tl::unexpected(header.error());
    stored = Size{header->w, header->h};
    if (int64_t{stored.w} * stored.h > kMaxPixels) return Fail(Errc::NoPreview, "no preview");
    if (auto r = share(int64_t{stored.w} * stored.h, 4); !r) return tl::unexpected(r.error());
    auto decoded = decodeBMP(bytes, src);
    if (!decoded) return tl::unexpected(decoded.error());
    bmp = std::move(*decoded);
    // The image reads the decoded pixels where they are instead of taking a copy of its own.
    img.reset(vips_image_new_from_memory(bmp->pixels.data(), bmp->pixels.size(), bmp->w, bmp->h,
                                         bmp->bands, VIPS_FORMAT_UCHAR));
    if (!img.get()) return tl::unexpected(vipsError("decode " + src));
    // Raw pixels carry no colour space of their own; a bitmap's are sRGB.
    img.get()->Type = VIPS_INTERPRETATION_sRGB;
  } else {
    if (auto r = load(format, bytes, src, 1, img); !r) return tl::unexpected(r.error());
    stored = Size{vips_image_get_width(img.get()), vips_image_get_height(img.get())};
    // Refused from the header alone: no pixel memory has been taken yet.
    if (int64_t{stored.w} * stored.h > kMaxPixels) return Fail(Errc::NoPreview, "no preview");
    if (format == Format::Jpeg) {
      const int shrink = jpegShrink(stored.w, stored.h, fitSize(stored.w, stored.h, kThumbBox));
      if (shrink > 1) {
        if (auto r = load(format, bytes, src, shrink, img); !r) return tl::unexpected(r.error());
      }
    }
    // Counted as if decoded whole at the size the decoder hands over: most of these formats are.
    const int64_t decoded =
        int64_t{vips_image_get_width(img.get())} * vips_image_get_height(img.get());
    if (auto r = share(decoded, VIPS_IMAGE_SIZEOF_PEL(img.get())); !r) {
      return tl::unexpected(r.error());
    }
  }

  int orientation = 1;
  if (ext == "jpg" || ext == "jpeg") {
    ViewBuf view(bytes);
    std::istream in(&view);
    orientation = jpegOrientation(in);
  }

  // Scaling comes before turning, so the long side is at most the box whichever way it turns.
  if (auto r = fitAndFlatten(img, fitSize(stored.w, stored.h, kThumbBox)); !r) {
    return FailWrapped("decode " + src, r.error());
  }
  if (auto r = orientImage(img, orientation); !r) return tl::unexpected(r.error());
  return encodeJPEG(img);
}

bool imagingWarmUp() {
  if (!imagingReady()) return false;
  Image black;
  if (vips_black(black.out(), 16, 12, "bands", 3, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  bool ok = true;
  for (const char* suffix : {".jpg", ".png"}) {
    void* buf = nullptr;
    size_t len = 0;
    if (vips_image_write_to_buffer(black.get(), suffix, &buf, &len, nullptr) != 0) {
      vips_error_clear();
      ok = false;
      continue;
    }
    std::unique_ptr<void, decltype(&g_free)> owned(buf, &g_free);
    const std::string_view bytes(static_cast<const char*>(buf), len);
    ok = RenderThumbnail(bytes, suffix + 1, "warm-up", [](int64_t) { return true; }).has_value() &&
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
