// The image codec under the thumbnails and the pairing codes: decoding with a size hint, scaling,
// EXIF orientation, the JPEG encoder and the PNG encoder. One implementation per system, chosen
// by CMake: libvips on Linux (codec_vips.cpp); the Windows Imaging Component with libwebp for
// WebP on Windows (codec_wic.cpp). Bitmaps are read by the project's own reader (bmp.h) on every
// system and handed over as pixels. What is the same everywhere (the signatures, the turns of the
// EXIF orientations) is in codec.cpp.
//
// Every function may be called from any thread; one ImageDecoder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brevanto {

// The only formats ever handed to a decoder.
enum class ImageFormat { Unknown, Jpeg, Png, Gif, Bmp, Tiff, Webp };

// The format named by the file's first bytes; the extension plays no part, so a renamed file is
// decoded as what it is.
ImageFormat SniffImage(std::string_view bytes);

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

// 8-bit pixels in memory, rows from the top, `bands` values a pixel: 1 (grey), 3 (RGB) or 4
// (RGBA, alpha not premultiplied).
struct Pixels {
  int w = 0;
  int h = 0;
  int bands = 3;
  std::string data;  // w * h * bands bytes
};

// Starts the codec for this process (and this thread, where the system asks for that); false
// when it cannot start. Every other call below starts it too.
bool CodecReady();

// One image on its way to a thumbnail. Opening reads the header only: the stored size is known
// before any pixel memory is taken. Decoding happens in Fit.
class ImageDecoder {
 public:
  // Opens `bytes` as `format` (anything but Bmp and Unknown), which the caller has sniffed. The
  // bytes are read where they are and must outlive the decoder. `name` names the file in error
  // texts. Fails with the decoder's text on a header it does not understand.
  static Result<ImageDecoder> Open(ImageFormat format, std::string_view bytes,
                                   std::string_view name);
  // Pixels decoded elsewhere (the bitmap reader's), taken over.
  static Result<ImageDecoder> FromPixels(Pixels pixels, std::string_view name);

  ImageDecoder(ImageDecoder&&) noexcept;
  ImageDecoder& operator=(ImageDecoder&&) noexcept;
  ~ImageDecoder();

  // The size as stored in the file.
  Size Stored() const;

  // A hint that the image will be scaled down to `target`: where the format can decode at a
  // fraction of its size for little work (JPEG's 1/2, 1/4, 1/8), the decoder hands over the
  // smallest such image that still covers `target` on both sides. Elsewhere nothing changes.
  Result<void> DecodeFor(Size target);

  // The bytes the decoded pixels will hold, at the size the decoder hands them over.
  int64_t DecodedBytes() const;

  // Decodes the image, flattens any transparency onto white and scales it to exactly `target`
  // (any scaler of at least bilinear quality): 8-bit sRGB, 3 bands.
  Result<Pixels> Fit(Size target);

 private:
  struct State;
  explicit ImageDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The pixels turned as EXIF orientation `o` (1 to 8) says, so the picture stands upright: the
// mirrors and turns of the orientation table, made by hand on every system. Values outside 2 to
// 8 leave the pixels as they are.
Pixels OrientPixels(Pixels pixels, int o);

// A baseline JPEG of grey (1 band) or RGB (3 bands) pixels at `quality` (1 to 100), without
// metadata: no orientation tag may make a viewer turn the upright pixels a second time.
Result<std::string> EncodeJPEG(const Pixels& pixels, int quality);

// A black-and-white PNG of one bit a pixel from grey pixels (1 band): values below 128 are black.
// Without metadata.
Result<std::string> EncodeBilevelPNG(const Pixels& grey);

}  // namespace brevanto
