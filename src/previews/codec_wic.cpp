// The codec on the Windows Imaging Component: WIC's own JPEG, PNG, GIF and TIFF decoders (named
// by the sniffed format, never picked by WIC itself, so no other decoder installed on the system
// is ever reached), its format converter and Fant scaler, and its JPEG and PNG encoders. WebP is
// read by libwebp, built into the program, since WIC's WebP decoder is missing from many Windows
// installations; bitmaps come decoded from the project's own reader. Decoded pixels of either enter
// WIC through a bitmap source of our own that reads them where they are. Turning by EXIF
// orientation is codec.cpp's, by hand: WIC's flip-rotator is not in every WIC (Wine's answers
// E_NOTIMPL).
#include <windows.h>
// windows.h first: the codec headers build on its types.
#include <objbase.h>
#include <wincodec.h>

#include <webp/decode.h>
#include <webp/demux.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "previews/codec.h"

namespace brevanto {
namespace {

// Owns one COM reference.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** Out() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

Error wicError(std::string_view context, HRESULT hr) {
  return Error{Errc::Internal, fmt::format("{}: the image codec failed (0x{:08X})", context,
                                           static_cast<uint32_t>(hr))};
}

// COM and an imaging factory for the length of one codec call or one decoder's life, on the
// calling thread, so the codec leaves no thread in an apartment it did not ask for (a later
// single-threaded start of COM for the shell would then fail). A thread that already runs in a
// single-threaded apartment keeps it: the factory works there too. Created and destroyed on
// the same thread; whatever the factory made must be released before it goes.
class ComScope {
 public:
  ComScope() {
    init_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(init_) || init_ == RPC_E_CHANGED_MODE) {
      made_ = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWICImagingFactory, reinterpret_cast<void**>(factory_.Out()));
    }
  }
  ~ComScope() {
    factory_.Reset();
    if (SUCCEEDED(init_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  IWICImagingFactory* Factory() const { return SUCCEEDED(made_) ? factory_.get() : nullptr; }

 private:
  HRESULT init_ = E_FAIL;
  HRESULT made_ = E_FAIL;
  Com<IWICImagingFactory> factory_;
};

// Premultiplied BGRA, the one layout every step below works in: WIC's converter makes it from
// whatever a decoder hands over, and the scaler blends it without dark fringes at transparent
// edges.
const GUID& kWorkFormat = GUID_WICPixelFormat32bppPBGRA;

// Pixels in memory as a WIC bitmap source, converted to kWorkFormat row by row as the scaler asks
// for them. Lives on the stack of the one call that uses it; whatever holds a reference to it
// must be released before it goes.
class PixelSource final : public IWICBitmapSource {
 public:
  explicit PixelSource(const Pixels& p) : p_(p) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWICBitmapSource)) {
      *out = static_cast<IWICBitmapSource*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

  HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
    if (w == nullptr || h == nullptr) return E_INVALIDARG;
    *w = static_cast<UINT>(p_.w);
    *h = static_cast<UINT>(p_.h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override {
    if (format == nullptr) return E_INVALIDARG;
    *format = kWorkFormat;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
    if (x == nullptr || y == nullptr) return E_INVALIDARG;
    *x = *y = 96.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override {
    return WINCODEC_ERR_PALETTEUNAVAILABLE;
  }
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT size,
                                       BYTE* buf) override {
    const WICRect all{0, 0, p_.w, p_.h};
    const WICRect r = rect != nullptr ? *rect : all;
    if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || r.X + r.Width > p_.w ||
        r.Y + r.Height > p_.h) {
      return E_INVALIDARG;
    }
    if (r.Width == 0 || r.Height == 0) return S_OK;
    const uint64_t rowBytes = uint64_t{static_cast<uint32_t>(r.Width)} * 4;
    if (buf == nullptr || stride < rowBytes ||
        size < uint64_t{stride} * static_cast<uint32_t>(r.Height - 1) + rowBytes) {
      return E_INVALIDARG;
    }
    const size_t n = static_cast<size_t>(p_.bands);
    for (int y = 0; y < r.Height; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(p_.data.data()) +
                        (static_cast<size_t>(r.Y + y) * p_.w + r.X) * n;
      BYTE* dst = buf + static_cast<size_t>(y) * stride;
      for (int x = 0; x < r.Width; ++x, src += n, dst += 4) {
        const bool grey = n < 3;
        const unsigned red = src[0];
        const unsigned green = grey ? src[0] : src[1];
        const unsigned blue = grey ? src[0] : src[2];
        const unsigned a = n == 2 ? src[1] : n == 4 ? src[3] : 255;
        dst[0] = static_cast<BYTE>((blue * a + 127) / 255);
        dst[1] = static_cast<BYTE>((green * a + 127) / 255);
        dst[2] = static_cast<BYTE>((red * a + 127) / 255);
        dst[3] = static_cast<BYTE>(a);
      }
    }
    return S_OK;
  }

 private:
  const Pixels& p_;
  std::atomic<ULONG> refs_{1};
};

const GUID* containerOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg:
      return &GUID_ContainerFormatJpeg;
    case ImageFormat::Png:
      return &GUID_ContainerFormatPng;
    case ImageFormat::Gif:
      return &GUID_ContainerFormatGif;
    case ImageFormat::Tiff:
      return &GUID_ContainerFormatTiff;
    default:
      return nullptr;
  }
}

// The whole of a WIC stream in memory, from its start.
Result<std::string> streamBytes(IStream* stream, std::string_view context) {
  STATSTG st{};
  HRESULT hr = stream->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return tl::unexpected(wicError(context, hr));
  if (st.cbSize.QuadPart > 0x7FFFFFFF) return Fail(std::string(context) + ": too large");
  std::string out(static_cast<size_t>(st.cbSize.QuadPart), '\0');
  LARGE_INTEGER start{};
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (SUCCEEDED(hr)) hr = stream->Read(out.data(), static_cast<ULONG>(out.size()), &got);
  if (FAILED(hr)) return tl::unexpected(wicError(context, hr));
  out.resize(got);
  return out;
}

// One encoder writing one frame into memory.
struct Encoding {
  std::unique_ptr<ComScope> com;  // first, so it goes last
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
};

// Starts a frame of `container` of the size, in the pixel format asked for; `format` comes back
// as the one the encoder will take, which may differ.
Result<Encoding> startFrame(const GUID& container, int w, int h, float quality,
                            WICPixelFormatGUID& format) {
  Encoding e;
  e.com = std::make_unique<ComScope>();
  IWICImagingFactory* f = e.com->Factory();
  if (f == nullptr) return Fail("encode: image codec unavailable");
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, e.stream.Out());
  if (SUCCEEDED(hr)) hr = f->CreateEncoder(container, nullptr, e.encoder.Out());
  if (SUCCEEDED(hr)) hr = e.encoder->Initialize(e.stream.get(), WICBitmapEncoderNoCache);
  Com<IPropertyBag2> options;
  if (SUCCEEDED(hr)) hr = e.encoder->CreateNewFrame(e.frame.Out(), options.Out());
  if (SUCCEEDED(hr) && quality > 0) {
    PROPBAG2 option{};
    wchar_t name[] = L"ImageQuality";
    option.pstrName = name;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = quality;
    hr = options->Write(1, &option, &value);
  }
  if (SUCCEEDED(hr)) hr = e.frame->Initialize(options.get());
  if (SUCCEEDED(hr)) hr = e.frame->SetSize(static_cast<UINT>(w), static_cast<UINT>(h));
  if (SUCCEEDED(hr)) hr = e.frame->SetPixelFormat(&format);
  if (FAILED(hr)) return tl::unexpected(wicError("encode", hr));
  return e;
}

Result<std::string> finish(Encoding& e) {
  HRESULT hr = e.frame->Commit();
  if (SUCCEEDED(hr)) hr = e.encoder->Commit();
  if (FAILED(hr)) return tl::unexpected(wicError("encode", hr));
  return streamBytes(e.stream.get(), "encode");
}

// A WebP's pixels as RGBA: the image, or an animation's first frame on its canvas.
Result<Pixels> decodeWebP(std::string_view bytes, Size size, bool animated) {
  Pixels rgba{size.w, size.h, 4, {}};
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (!animated) {
    rgba.data.resize(static_cast<size_t>(size.w) * size.h * 4);
    if (WebPDecodeRGBAInto(data, bytes.size(), reinterpret_cast<uint8_t*>(rgba.data.data()),
                           rgba.data.size(), size.w * 4) == nullptr) {
      return Fail("webp: the image data is damaged");
    }
    return rgba;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Fail("webp: the decoder cannot start");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData whole{data, bytes.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
      WebPAnimDecoderNew(&whole, &options), &WebPAnimDecoderDelete);
  WebPAnimInfo info{};
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
      static_cast<int>(info.canvas_width) != size.w ||
      static_cast<int>(info.canvas_height) != size.h ||
      !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
    return Fail("webp: the animation is damaged");
  }
  rgba.data.assign(reinterpret_cast<const char*>(frame), static_cast<size_t>(size.w) * size.h * 4);
  return rgba;
}

// Rows handed to WIC at a time, so no second copy of a whole image is ever made.
constexpr int kStripRows = 64;

}  // namespace

bool CodecReady() {
  const ComScope com;
  return com.Factory() != nullptr;
}

struct ImageDecoder::State {
  ComScope com;  // first, so it goes last
  ImageFormat format = ImageFormat::Unknown;
  std::string_view bytes;
  std::string name;
  Size stored;
  bool decoded = false;   // `owned` holds the pixels (a bitmap's, or WebP's once decoded)
  bool animated = false;  // a WebP animation: its first frame is shown
  Pixels owned;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;

  // WIC's decoder on the bytes, up to their first frame.
  Result<void> OpenFrame();
};

ImageDecoder::ImageDecoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
ImageDecoder::ImageDecoder(ImageDecoder&&) noexcept = default;
ImageDecoder& ImageDecoder::operator=(ImageDecoder&&) noexcept = default;
ImageDecoder::~ImageDecoder() = default;

namespace {

uint32_t be16(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 8) | static_cast<uint8_t>(b[at + 1]);
}
uint32_t le16(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at + 1])} << 8) | static_cast<uint8_t>(b[at]);
}
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// The size a PNG, GIF (its first frame) or JPEG declares, read from the header by hand: some
// WIC decoders (Wine's) decode every pixel as soon as they are initialised, and the size must be
// known, and refused when too large, before any pixel memory is taken. Zero when the header does
// not say.
Size declaredSize(ImageFormat format, std::string_view b) {
  switch (format) {
    case ImageFormat::Png:
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return {};
      if (be32(b, 16) > 0x7FFFFFFF || be32(b, 20) > 0x7FFFFFFF) return {};
      return Size{static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20))};
    case ImageFormat::Gif: {
      if (b.size() < 13) return {};
      const auto flags = static_cast<uint8_t>(b[10]);
      size_t at = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
      // Extensions come before the first image descriptor: skip their sub-blocks.
      while (at < b.size() && b[at] == '\x21') {
        at += 2;
        while (at < b.size() && b[at] != '\0') at += 1 + static_cast<uint8_t>(b[at]);
        ++at;
      }
      if (at + 9 > b.size() || b[at] != '\x2C') return {};
      return Size{static_cast<int>(le16(b, at + 5)), static_cast<int>(le16(b, at + 7))};
    }
    case ImageFormat::Jpeg: {
      size_t at = 2;
      while (at + 4 <= b.size()) {
        if (b[at] != '\xFF') return {};
        const auto marker = static_cast<uint8_t>(b[at + 1]);
        if (marker == 0xFF) {  // fill byte
          ++at;
          continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
          at += 2;
          continue;
        }
        if (marker == 0xDA || marker == 0xD9) return {};  // the scan began without a frame
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
          if (at + 9 > b.size()) return {};
          return Size{static_cast<int>(be16(b, at + 7)), static_cast<int>(be16(b, at + 5))};
        }
        at += 2 + be16(b, at + 2);
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

Result<void> ImageDecoder::State::OpenFrame() {
  State& st = *this;
  const std::string context = "decode " + st.name;
  const GUID* container = containerOf(st.format);
  if (container == nullptr) return Fail(context + ": unknown image format");
  IWICImagingFactory* f = com.Factory();
  if (f == nullptr) return Fail(context + ": image codec unavailable");
  if (st.bytes.size() > 0xFFFFFFFFu) return Fail(context + ": too large");
  // The stream reads the bytes where they are; nothing writes through it.
  HRESULT hr = f->CreateStream(st.stream.Out());
  if (SUCCEEDED(hr)) {
    hr =
        st.stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(st.bytes.data())),
                                        static_cast<DWORD>(st.bytes.size()));
  }
  if (SUCCEEDED(hr)) hr = f->CreateDecoder(*container, nullptr, st.decoder.Out());
  if (SUCCEEDED(hr)) hr = st.decoder->Initialize(st.stream.get(), WICDecodeMetadataCacheOnDemand);
  if (SUCCEEDED(hr)) hr = st.decoder->GetFrame(0, st.frame.Out());
  UINT w = 0;
  UINT h = 0;
  if (SUCCEEDED(hr)) hr = st.frame->GetSize(&w, &h);
  if (FAILED(hr)) return tl::unexpected(wicError(context, hr));
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return Fail(context + ": bad size");
  if (st.stored.w == 0) st.stored = Size{static_cast<int>(w), static_cast<int>(h)};
  return {};
}

Result<ImageDecoder> ImageDecoder::Open(ImageFormat format, std::string_view bytes,
                                        std::string_view name) {
  auto s = std::make_unique<State>();
  s->format = format;
  s->bytes = bytes;
  s->name = std::string(name);
  const std::string context = "decode " + s->name;
  if (format == ImageFormat::Webp) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode rc =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features);
    if (rc != VP8_STATUS_OK) return Fail(context + ": webp: not a readable WebP image");
    s->stored = Size{features.width, features.height};
    s->animated = features.has_animation != 0;
    return ImageDecoder(std::move(s));
  }
  if (format == ImageFormat::Tiff) {
    // A TIFF's size may lie anywhere in the file; WIC's decoder reads its directory only.
    if (auto r = s->OpenFrame(); !r) return tl::unexpected(r.error());
    return ImageDecoder(std::move(s));
  }
  if (containerOf(format) == nullptr) return Fail(context + ": unknown image format");
  s->stored = declaredSize(format, bytes);
  if (s->stored.w <= 0 || s->stored.h <= 0) return Fail(context + ": the image header is damaged");
  return ImageDecoder(std::move(s));
}

Result<ImageDecoder> ImageDecoder::FromPixels(Pixels pixels, std::string_view name) {
  auto s = std::make_unique<State>();
  s->name = std::string(name);
  s->stored = Size{pixels.w, pixels.h};
  s->owned = std::move(pixels);
  s->decoded = true;
  return ImageDecoder(std::move(s));
}

Size ImageDecoder::Stored() const { return s_->stored; }

// WIC's scaler reads what it needs of the full-size frame; a JPEG decoded at a fraction of its
// size is left to the system's own optimisations.
Result<void> ImageDecoder::DecodeFor(Size) { return {}; }

int64_t ImageDecoder::DecodedBytes() const {
  if (s_->decoded) return static_cast<int64_t>(s_->owned.data.size());
  // Decoders, WebP's included, hold the frame as four bytes a pixel at most; an animation's
  // decoder keeps its canvas beside the copy of the first frame.
  return int64_t{s_->stored.w} * s_->stored.h * (s_->animated ? 8 : 4);
}

Result<Pixels> ImageDecoder::Fit(Size target) {
  const std::string context = "decode " + s_->name;
  IWICImagingFactory* f = s_->com.Factory();
  if (f == nullptr) return Fail(context + ": image codec unavailable");
  if (s_->format == ImageFormat::Webp && !s_->decoded) {
    auto rgba = decodeWebP(s_->bytes, s_->stored, s_->animated);
    if (!rgba) return FailWrapped(context, rgba.error());
    s_->owned = std::move(*rgba);
    s_->decoded = true;
  }

  // Our pixels are already in the working layout; a frame goes through WIC's converter. A JPEG
  // frame of plain colour or grey is scaled first: with the scaler right on the decoder, WIC
  // may have the decoder itself decode at a fraction of the size, and nothing is transparent.
  PixelSource own(s_->owned);
  IWICBitmapSource* source = &own;
  bool scaleFirst = false;
  HRESULT hr = S_OK;
  if (!s_->decoded) {
    if (!s_->frame.get()) {
      if (auto r = s_->OpenFrame(); !r) return tl::unexpected(r.error());
    }
    source = s_->frame.get();
    WICPixelFormatGUID native{};
    hr = s_->frame->GetPixelFormat(&native);
    if (FAILED(hr)) return tl::unexpected(wicError(context, hr));
    scaleFirst =
        s_->format == ImageFormat::Jpeg && (IsEqualGUID(native, GUID_WICPixelFormat24bppBGR) ||
                                            IsEqualGUID(native, GUID_WICPixelFormat8bppGray));
  }
  Com<IWICBitmapScaler> scaler;
  Com<IWICFormatConverter> converter;
  const auto scale = [&](IWICBitmapSource* from) -> IWICBitmapSource* {
    if (target == s_->stored) return from;
    hr = f->CreateBitmapScaler(scaler.Out());
    if (SUCCEEDED(hr)) {
      hr = scaler->Initialize(from, static_cast<UINT>(target.w), static_cast<UINT>(target.h),
                              WICBitmapInterpolationModeFant);
    }
    return scaler.get();
  };
  const auto convert = [&](IWICBitmapSource* from) -> IWICBitmapSource* {
    if (from == &own) return from;
    hr = f->CreateFormatConverter(converter.Out());
    if (SUCCEEDED(hr)) {
      hr = converter->Initialize(from, kWorkFormat, WICBitmapDitherTypeNone, nullptr, 0.0,
                                 WICBitmapPaletteTypeCustom);
    }
    return converter.get();
  };
  IWICBitmapSource* fitted = scaleFirst ? scale(source) : convert(source);
  if (SUCCEEDED(hr)) fitted = scaleFirst ? convert(fitted) : scale(fitted);
  if (FAILED(hr)) return tl::unexpected(wicError(context, hr));

  // Strip by strip: premultiplied colour over white is the colour plus what the alpha leaves.
  Pixels out{target.w, target.h, 3,
             std::string(static_cast<size_t>(target.w) * target.h * 3, '\0')};
  const UINT stride = static_cast<UINT>(target.w) * 4;
  std::string strip(static_cast<size_t>(stride) * kStripRows, '\0');
  auto* rgb = reinterpret_cast<uint8_t*>(out.data.data());
  for (int y = 0; y < target.h; y += kStripRows) {
    const int rows = std::min(kStripRows, target.h - y);
    const WICRect rect{0, y, target.w, rows};
    hr = fitted->CopyPixels(&rect, stride, stride * static_cast<UINT>(rows),
                            reinterpret_cast<BYTE*>(strip.data()));
    if (FAILED(hr)) return tl::unexpected(wicError(context, hr));
    const auto* p = reinterpret_cast<const uint8_t*>(strip.data());
    for (size_t i = 0, n = static_cast<size_t>(target.w) * rows; i < n; ++i, p += 4, rgb += 3) {
      const unsigned white = 255u - p[3];
      rgb[0] = static_cast<uint8_t>(std::min(255u, p[2] + white));
      rgb[1] = static_cast<uint8_t>(std::min(255u, p[1] + white));
      rgb[2] = static_cast<uint8_t>(std::min(255u, p[0] + white));
    }
  }
  // What holds the decoded frame goes now, before the caller encodes.
  scaler.Reset();
  converter.Reset();
  s_->frame.Reset();
  s_->decoder.Reset();
  s_->stream.Reset();
  s_->owned = Pixels{};
  s_->decoded = false;
  return out;
}

Result<std::string> EncodeJPEG(const Pixels& pixels, int quality) {
  if (pixels.bands != 1 && pixels.bands != 3) return Fail("encode: jpeg takes grey or RGB pixels");
  const GUID& want = pixels.bands == 1 ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
  WICPixelFormatGUID format = want;
  auto e = startFrame(GUID_ContainerFormatJpeg, pixels.w, pixels.h,
                      static_cast<float>(std::clamp(quality, 1, 100)) / 100.0F, format);
  if (!e) return tl::unexpected(e.error());
  if (!IsEqualGUID(format, want)) return Fail("encode: the JPEG encoder refuses the pixel format");
  const size_t n = static_cast<size_t>(pixels.bands);
  const UINT stride = static_cast<UINT>(pixels.w * pixels.bands);
  std::string strip;
  for (int y = 0; y < pixels.h; y += kStripRows) {
    const int rows = std::min(kStripRows, pixels.h - y);
    strip.assign(pixels.data, static_cast<size_t>(y) * stride, static_cast<size_t>(rows) * stride);
    if (n == 3) {
      for (size_t i = 0; i + 2 < strip.size(); i += 3) std::swap(strip[i], strip[i + 2]);
    }
    const HRESULT hr =
        e->frame->WritePixels(static_cast<UINT>(rows), stride, static_cast<UINT>(strip.size()),
                              reinterpret_cast<BYTE*>(strip.data()));
    if (FAILED(hr)) return tl::unexpected(wicError("encode", hr));
  }
  return finish(*e);
}

Result<std::string> EncodeBilevelPNG(const Pixels& grey) {
  if (grey.bands != 1) return Fail("encode: a bilevel PNG takes grey pixels");
  WICPixelFormatGUID format = GUID_WICPixelFormatBlackWhite;
  auto e = startFrame(GUID_ContainerFormatPng, grey.w, grey.h, 0, format);
  if (!e) return tl::unexpected(e.error());
  const bool packed = IsEqualGUID(format, GUID_WICPixelFormatBlackWhite);
  if (!packed && !IsEqualGUID(format, GUID_WICPixelFormat8bppGray)) {
    return Fail("encode: the PNG encoder refuses the pixel format");
  }
  // One bit a pixel, the first pixel in the highest bit, 1 for white; or grey bytes where the
  // encoder wants those.
  const UINT stride = packed ? static_cast<UINT>((grey.w + 7) / 8) : static_cast<UINT>(grey.w);
  std::string rows(static_cast<size_t>(stride) * grey.h, '\0');
  for (int y = 0; y < grey.h; ++y) {
    for (int x = 0; x < grey.w; ++x) {
      const bool white =
          static_cast<uint8_t>(grey.data[static_cast<size_t>(y) * grey.w + x]) >= 128;
      if (!packed) {
        rows[static_cast<size_t>(y) * stride + x] = white ? '\xFF' : '\0';
      } else if (white) {
        rows[static_cast<size_t>(y) * stride + x / 8] |= static_cast<char>(0x80 >> (x % 8));
      }
    }
  }
  const HRESULT hr =
      e->frame->WritePixels(static_cast<UINT>(grey.h), stride, static_cast<UINT>(rows.size()),
                            reinterpret_cast<BYTE*>(rows.data()));
  if (FAILED(hr)) return tl::unexpected(wicError("encode", hr));
  return finish(*e);
}

}  // namespace brevanto
