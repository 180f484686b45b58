// The codec on libvips: the format's own loader on the bytes in place, shrink-on-load for JPEG,
// libvips' colour handling, flattening and resampling, and its JPEG and PNG savers.
#include <vips/vips.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "previews/codec.h"

namespace brevanto {

// Every loader that is not one of the six formats is blocked inside libvips, so nothing can reach
// them even by mistake.
bool CodecReady() {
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
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T** Out() {
    Reset();
    return &p_;
  }
  T* Release() { return std::exchange(p_, nullptr); }
  void Reset(T* p = nullptr) {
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
Result<void> load(ImageFormat format, std::string_view bytes, std::string_view name, int shrink,
                  Image& out) {
  Ref<VipsSource> source(vips_source_new_from_memory(bytes.data(), bytes.size()));
  if (!source.get()) return tl::unexpected(vipsError("open " + std::string(name)));
  int rc = -1;
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  const auto failOn = VIPS_FAIL_ON_TRUNCATED;
  switch (format) {
    case ImageFormat::Jpeg:
      rc = vips_jpegload_source(source.get(), out.Out(), "access", access, "fail_on", failOn,
                                "shrink", shrink, nullptr);
      break;
    case ImageFormat::Png:
      rc = vips_pngload_source(source.get(), out.Out(), "access", access, "fail_on", failOn,
                               nullptr);
      break;
    case ImageFormat::Gif:
      rc = vips_gifload_source(source.get(), out.Out(), "access", access, "fail_on", failOn,
                               nullptr);
      break;
    case ImageFormat::Tiff:
      rc = vips_tiffload_source(source.get(), out.Out(), "access", access, "fail_on", failOn,
                                nullptr);
      break;
    case ImageFormat::Webp:
      rc = vips_webpload_source(source.get(), out.Out(), "access", access, "fail_on", failOn,
                                nullptr);
      break;
    case ImageFormat::Bmp:
    case ImageFormat::Unknown:
      return Fail("decode " + std::string(name) + ": unknown image format");
  }
  if (rc != 0) return tl::unexpected(vipsError("decode " + std::string(name)));
  return {};
}

// The largest JPEG scale-down (1/2, 1/4, 1/8) that still leaves at least the target size, so the
// decoder skips most of the work of a large photo and the resize has less to do.
// Both sides are compared rounded down: the decoder cannot make a side shorter than one pixel,
// so a shrink that would leave none (a 1-pixel side) is not asked for at all.
int jpegShrink(Size stored, Size target) {
  for (int s : {8, 4, 2}) {
    if (stored.w / s >= target.w && stored.h / s >= target.h) return s;
  }
  return 1;
}

// A thumbnail of the decoded image: 8-bit sRGB, any transparency over white, scaled to `target`,
// decoded into memory.
Result<void> fitAndFlatten(Image& img, Size target) {
  Image next;
  if (vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(img.get(), next.Out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return tl::unexpected(vipsError("colour"));
    }
    img.Reset(next.Release());
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(img.get(), next.Out(), nullptr) != 0) {
      return tl::unexpected(vipsError("cast"));
    }
    img.Reset(next.Release());
  }
  // Flattening before scaling blends exactly as compositing the scaled image over white would,
  // without the dark fringes that scaling unpremultiplied colour gives.
  if (vips_image_hasalpha(img.get())) {
    VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
    const int rc = vips_flatten(img.get(), next.Out(), "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return tl::unexpected(vipsError("flatten"));
    img.Reset(next.Release());
  }
  if (vips_image_get_bands(img.get()) > 3) {
    if (vips_extract_band(img.get(), next.Out(), 0, "n", 3, nullptr) != 0) {
      return tl::unexpected(vipsError("bands"));
    }
    img.Reset(next.Release());
  }

  const int w = vips_image_get_width(img.get());
  const int h = vips_image_get_height(img.get());
  if (w != target.w || h != target.h) {
    const double hscale = static_cast<double>(target.w) / w;
    const double vscale = static_cast<double>(target.h) / h;
    if (vips_resize(img.get(), next.Out(), hscale, "vscale", vscale, nullptr) != 0) {
      return tl::unexpected(vipsError("resize"));
    }
    img.Reset(next.Release());
    // The resampler rounds; pin the result to the exact size promised.
    const int rw = vips_image_get_width(img.get());
    const int rh = vips_image_get_height(img.get());
    if (rw != target.w || rh != target.h) {
      if (vips_embed(img.get(), next.Out(), 0, 0, target.w, target.h, "extend", VIPS_EXTEND_COPY,
                     nullptr) != 0) {
        return tl::unexpected(vipsError("resize"));
      }
      img.Reset(next.Release());
    }
  }
  // Decode and scale now, in one pass.
  VipsImage* memory = vips_image_copy_memory(img.get());
  if (!memory) return tl::unexpected(vipsError("decode"));
  img.Reset(memory);
  return {};
}

// An image that reads `pixels` where they are; they must outlive it.
Result<void> wrap(const Pixels& pixels, Image& out) {
  out.Reset(vips_image_new_from_memory(pixels.data.data(), pixels.data.size(), pixels.w, pixels.h,
                                       pixels.bands, VIPS_FORMAT_UCHAR));
  if (!out.get()) return tl::unexpected(vipsError("image"));
  // Raw pixels carry no colour space of their own.
  out.get()->Type = pixels.bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return {};
}

}  // namespace

struct ImageDecoder::State {
  Pixels owned;  // pixels taken over; declared before the image that reads them, so they outlive it
  ImageFormat format = ImageFormat::Unknown;
  std::string_view bytes;
  std::string name;
  Size stored;
  Image img;
};

ImageDecoder::ImageDecoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
ImageDecoder::ImageDecoder(ImageDecoder&&) noexcept = default;
ImageDecoder& ImageDecoder::operator=(ImageDecoder&&) noexcept = default;
ImageDecoder::~ImageDecoder() = default;

Result<ImageDecoder> ImageDecoder::Open(ImageFormat format, std::string_view bytes,
                                        std::string_view name) {
  if (!CodecReady()) return Fail("decode " + std::string(name) + ": image library unavailable");
  auto s = std::make_unique<State>();
  s->format = format;
  s->bytes = bytes;
  s->name = std::string(name);
  if (auto r = load(format, bytes, name, 1, s->img); !r) return tl::unexpected(r.error());
  s->stored = Size{vips_image_get_width(s->img.get()), vips_image_get_height(s->img.get())};
  return ImageDecoder(std::move(s));
}

Result<ImageDecoder> ImageDecoder::FromPixels(Pixels pixels, std::string_view name) {
  if (!CodecReady()) return Fail("decode " + std::string(name) + ": image library unavailable");
  auto s = std::make_unique<State>();
  s->owned = std::move(pixels);
  s->name = std::string(name);
  s->stored = Size{s->owned.w, s->owned.h};
  if (auto r = wrap(s->owned, s->img); !r) return FailWrapped("decode " + s->name, r.error());
  return ImageDecoder(std::move(s));
}

Size ImageDecoder::Stored() const { return s_->stored; }

Result<void> ImageDecoder::DecodeFor(Size target) {
  if (s_->format != ImageFormat::Jpeg) return {};
  const int shrink = jpegShrink(s_->stored, target);
  if (shrink == 1) return {};
  return load(s_->format, s_->bytes, s_->name, shrink, s_->img);
}

int64_t ImageDecoder::DecodedBytes() const {
  // Counted as if decoded whole at the size the decoder hands over: most of these formats are.
  return int64_t{vips_image_get_width(s_->img.get())} * vips_image_get_height(s_->img.get()) *
         static_cast<int64_t>(VIPS_IMAGE_SIZEOF_PEL(s_->img.get()));
}

Result<Pixels> ImageDecoder::Fit(Size target) {
  if (auto r = fitAndFlatten(s_->img, target); !r) {
    return FailWrapped("decode " + s_->name, r.error());
  }
  VipsImage* img = s_->img.get();
  Pixels out{target.w, target.h, 3, {}};
  const size_t line = VIPS_IMAGE_SIZEOF_LINE(img);
  out.data.resize(line * static_cast<size_t>(target.h));
  for (int y = 0; y < target.h; ++y) {
    std::memcpy(out.data.data() + line * static_cast<size_t>(y), VIPS_IMAGE_ADDR(img, 0, y), line);
  }
  s_->img.Reset();
  return out;
}

Result<std::string> EncodeJPEG(const Pixels& pixels, int quality) {
  if (!CodecReady()) return Fail("encode: image library unavailable");
  Image img;
  if (auto r = wrap(pixels, img); !r) return FailWrapped("encode", r.error());
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img.get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return tl::unexpected(vipsError("encode"));
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buf, &g_free);
  return std::string(static_cast<const char*>(buf), len);
}

Result<std::string> EncodeBilevelPNG(const Pixels& grey) {
  if (!CodecReady()) return Fail("encode: image library unavailable");
  Image img;
  if (auto r = wrap(grey, img); !r) return FailWrapped("encode", r.error());
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(img.get(), &buf, &len, "bitdepth", 1, "strip", TRUE, nullptr) != 0) {
    return tl::unexpected(vipsError("encode"));
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buf, &g_free);
  return std::string(static_cast<const char*>(buf), len);
}

}  // namespace brevanto
