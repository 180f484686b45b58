#include "previews/thumbnails.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "base/semaphore.h"
#include "previews/image_support.h"
#include "previews/render.h"
#include "previews/render_testing.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::Decode;
using testkit::Encode;
using testkit::Fill;
using testkit::Near;
using testkit::PNGHeaderOnly;
using testkit::Solid;
using testkit::TempDir;
using testkit::WithOrientation;

const std::vector<double> kRed = {255, 0, 0};
const std::vector<double> kBlue = {0, 0, 255};
const std::vector<double> kWhite = {255, 255, 255};

// A picture whose top-left quarter is red and the rest blue, so every turn and mirror shows.
Pixels quartered(int w, int h) {
  auto img = Solid(w, h, kBlue);
  Fill(img, kRed, 0, 0, w / 2, h / 2);
  return img;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ThumbsTest : public ::testing::Test {
 protected:
  // An item for a file the test has written.
  Item item(int64_t id, const fs::path& path, std::string ext, Kind kind = Kind::Photo) {
    Item it;
    it.id = id;
    it.path = path.string();
    it.kind = kind;
    it.ext = std::move(ext);
    std::error_code ec;
    // With the error code given, a missing file yields -1 here and does not throw, so items can
    // also be made for paths that do not exist.
    it.size = static_cast<int64_t>(fs::file_size(path, ec));
    // Invented rather than read from disk, which makes cache names predictable.
    it.mtime = 1700000000 + id;
    it.status = Status::Pending;
    return it;
  }

  Item imageFile(int64_t id, const std::string& name, const Pixels& img,
                 const char* suffix = ".png") {
    const auto p = home.AddFile(name, Encode(img, suffix));
    return item(id, p, name.substr(name.rfind('.') + 1));
  }

  // Calls renderGo without the cache. The extension comes from the name, whatever the bytes are,
  // so a test can make the two disagree. A failed render is recorded but the path is still
  // returned.
  fs::path renderFile(const std::string& name, const std::string& bytes) {
    const auto src = home.AddFile(name, bytes);
    auto out = home / (name + ".thumb.jpg");
    auto r = renderGo(src, name.substr(name.rfind('.') + 1), out);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return out;
  }

  TempDir home;
  TempDir data;
  Thumbs thumbs{data / "previews"};
};

TEST(FitSize, ShrinksIntoTheBoxAndNeverEnlarges) {
  struct Case {
    int w, h;
    Size want;
  } cases[] = {
      {1200, 800, {1200, 800}}, {2400, 1000, {1200, 500}},  {3000, 1, {1200, 1}},
      {1, 3000, {1, 1200}},     {4000, 3000, {1200, 900}},  {1201, 1201, {1200, 1200}},
      {10, 10, {10, 10}},       {2000, 1999, {1200, 1199}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(FitSize(c.w, c.h, 1200), c.want);
  }
}

TEST_F(ThumbsTest, RenderFitsTheImageIntoTheBoxAtExactlyTheScaledSize) {
  struct Case {
    const char* name;
    int w, h;
    const char* suffix;
    int wantW, wantH;
  } cases[] = {
      {"fits already", 1200, 800, ".png", 1200, 800},
      {"wide", 2400, 1000, ".png", 1200, 500},
      {"one pixel high", 3000, 1, ".png", 1200, 1},
      {"jpeg shrunk while decoding", 5000, 3000, ".jpg", 1200, 720},
      {"jpeg just above the box", 1300, 1299, ".jpg", 1200, 1199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out =
        renderFile(std::string("fit") + c.suffix, Encode(quartered(c.w, c.h), c.suffix));
    const auto thumb = Decode(out);
    EXPECT_EQ(thumb.width(), c.wantW);
    EXPECT_EQ(thumb.height(), c.wantH);
    EXPECT_EQ(thumb.bands(), 3);
    EXPECT_FALSE(thumb.exif) << "no orientation tag may reach the phone";
  }
}

TEST_F(ThumbsTest, TransparencyIsFlattenedOntoWhite) {
  // Three panels of 20 pixels each: opaque, clear and half clear. The checks sample their centres,
  // away from the blur that JPEG leaves at the edges.
  auto img = Solid(60, 20, {255, 0, 0, 255});
  Fill(img, {0, 0, 0, 0}, 20, 0, 20, 20);      // fully transparent black
  Fill(img, {255, 0, 0, 128}, 40, 0, 20, 20);  // half-transparent red
  const auto thumb = Decode(renderFile("clear.png", Encode(img, ".png")));
  EXPECT_TRUE(Near(thumb, 10, 10, kRed));
  // The hidden colour is black, so dropping the alpha channel without blending would show up here
  // as a black panel.
  EXPECT_TRUE(Near(thumb, 30, 10, kWhite, 8));
  // Alpha 128 of 255 lets about half the white through: green and blue become 255 - 128 = 127,
  // while red stays at 255.
  EXPECT_TRUE(Near(thumb, 50, 10, {255, 127, 127}, 20));
}

TEST_F(ThumbsTest, EveryAllowedFormatAndColourLayoutBecomesAnRGBThumbnail) {
  auto grey = Solid(40, 20, {200});
  Fill(grey, {20}, 0, 0, 20, 20);
  auto greyAlpha = Solid(40, 20, {20, 255});
  Fill(greyAlpha, {0, 0}, 20, 0, 20, 20);
  // Its bottom-right quarter is the transparent colour.
  auto clearGif = Solid(40, 20, {0, 0, 255, 255});
  Fill(clearGif, {255, 0, 0, 255}, 0, 0, 20, 10);
  Fill(clearGif, {0, 0, 0, 0}, 20, 10, 20, 10);
  struct Case {
    const char* name;
    Pixels img;
    const char* suffix;
    int depth;
    std::vector<double> left, right;
  } cases[] = {
      {"grey png", grey, ".png", 8, {20, 20, 20}, {200, 200, 200}},
      {"grey png with alpha", greyAlpha, ".png", 8, {20, 20, 20}, kWhite},
      {"16-bit png", quartered(40, 20), ".png", 16, kRed, kBlue},
      {"gif", quartered(40, 20), ".gif", 8, kRed, kBlue},
      {"gif with a transparent colour", clearGif, ".gif", 8, kRed, kWhite},
      {"tiff", quartered(40, 20), ".tif", 8, kRed, kBlue},
      {"webp", quartered(40, 20), ".webp", 8, kRed, kBlue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thumb =
        Decode(renderFile(std::string("layout") + c.suffix, Encode(c.img, c.suffix, c.depth)));
    EXPECT_EQ(thumb.width(), 40);
    EXPECT_EQ(thumb.bands(), 3);
    EXPECT_TRUE(Near(thumb, 4, 4, c.left));
    EXPECT_TRUE(Near(thumb, 36, 16, c.right));
  }

  // An animation shows its first frame.
  const auto first = Decode(
      renderFile("moving.webp", testkit::AnimatedWebP({quartered(40, 20), Solid(40, 20, kWhite)})));
  EXPECT_EQ(first.width(), 40);
  EXPECT_TRUE(Near(first, 4, 4, kRed));
  EXPECT_TRUE(Near(first, 36, 16, kBlue));
}

TEST_F(ThumbsTest, JpegOrientationTurnsEveryCaseUpright) {
  constexpr int kW = 40, kH = 20;
  const std::string plain = Encode(quartered(kW, kH), ".jpg");
  // Where source pixel (x, y) lands for each orientation.
  auto land = [](int o, int x, int y) -> std::pair<int, int> {
    // Orientations 2 to 4 keep the 40 by 20 shape; 5 to 8 swap the axes, so the target is 20 wide
    // and 40 high and y decides the column.
    switch (o) {
      case 2:
        return {kW - 1 - x, y};
      case 3:
        return {kW - 1 - x, kH - 1 - y};
      case 4:
        return {x, kH - 1 - y};
      case 5:
        return {y, x};
      case 6:
        // A quarter turn clockwise: source (5, 4) lands at (20 - 1 - 4, 5) = (15, 5), so the red
        // quarter moves to the top right.
        return {kH - 1 - y, x};
      case 7:
        return {kH - 1 - y, kW - 1 - x};
      case 8:
        return {y, kW - 1 - x};
      default:
        return {x, y};
    }
  };
  // 0 and 9 lie outside the defined range of 1 to 8 and must leave the picture as stored.
  for (int o = 0; o <= 9; ++o) {
    SCOPED_TRACE(::testing::Message() << "orientation " << o);
    const auto thumb = Decode(renderFile("o.jpg", WithOrientation(plain, o)));
    const bool turned = o >= 5 && o <= 8;
    EXPECT_EQ(thumb.width(), turned ? kH : kW);
    EXPECT_EQ(thumb.height(), turned ? kW : kH);
    const auto [rx, ry] = land(o, 5, 4);    // inside the red quarter
    const auto [bx, by] = land(o, 34, 15);  // inside the blue rest
    EXPECT_TRUE(Near(thumb, rx, ry, kRed));
    EXPECT_TRUE(Near(thumb, bx, by, kBlue));
  }
}

// Upright, the picture is 3000 by 4000 and fits as 900 by 1200. Fitting it before the turn without
// swapping the box would give the same numbers here, so the colour checks are what prove the
// direction of the turn.
TEST_F(ThumbsTest, ALargeJpegTurnedAQuarterFitsUprightButOnlyWhenNamedJpeg) {
  const std::string bytes = WithOrientation(Encode(quartered(4000, 3000), ".jpg"), 6);

  const auto upright = Decode(renderFile("photo.jpg", bytes));
  EXPECT_EQ(upright.width(), 900);
  EXPECT_EQ(upright.height(), 1200);
  EXPECT_TRUE(Near(upright, 850, 50, kRed));  // the top-left quarter is now top right
  EXPECT_TRUE(Near(upright, 50, 50, kBlue));

  // The same JPEG bytes under a .png name still decode, but their orientation is not applied: the
  // extension decides whether the tag is looked up.
  const auto asStored = Decode(renderFile("photo.png", bytes));
  EXPECT_EQ(asStored.width(), 1200);
  EXPECT_EQ(asStored.height(), 900);
  EXPECT_TRUE(Near(asStored, 50, 50, kRed));
}

TEST_F(ThumbsTest, TheDecoderFollowsTheSignatureNotTheName) {
  // PNG bytes under a .jpg name also go through the orientation lookup, which has to leave them
  // unturned.
  const auto thumb = Decode(renderFile("really-a-png.jpg", Encode(quartered(30, 20), ".png")));
  EXPECT_EQ(thumb.width(), 30);
  EXPECT_TRUE(Near(thumb, 2, 2, kRed));
}

TEST_F(ThumbsTest, OtherFormatsAndBrokenImagesHaveNoPreviewAndLeaveNothingBehind) {
  const std::string png = Encode(quartered(300, 200), ".png");
  const std::string jpeg = Encode(quartered(300, 200), ".jpg");
  // The name serves as file name and source of the extension. The first two entries are complete
  // images, the PPM having 2 * 2 * 3 = 12 bytes of pixels, so they are refused for their format
  // and not for damage. The halved PNG and JPEG must fail as a whole and not give a partly filled
  // thumbnail.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a.png", "P6\n2 2\n255\n" + std::string(12, '\x7F')},
      {"b.png", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)"},
      {"c.jpg", "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n"},
      {"d.gif", ""},
      {"e.png", png.substr(0, png.size() / 2)},
      {"f.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"g.tif", std::string("II*\0garbage that is not a directory", 35)},
      {"h.webp", std::string("RIFF\x10\0\0\0WEBPVP8 junk", 20)},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = home.AddFile(c.name, c.bytes);
    auto got = thumbs.Get(item(id++, p, fs::path(c.name).extension().string().substr(1)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Errc::NoPreview);
    EXPECT_EQ(got.error().text, "no preview");
  }
  EXPECT_TRUE(names(thumbs.Dir()).empty()) << "no thumbnail and no temporary file stays";
}

TEST_F(ThumbsTest, HugeImagesAreRefusedFromTheHeaderAlone) {
  // Exactly at the limit the decoder is tried (and fails on the junk data); above it, never.
  const auto atLimit = home.AddFile("limit.png", PNGHeaderOnly(10000, 8000));
  auto tried = renderGo(atLimit, "png", home / "a.jpg");
  ASSERT_FALSE(tried);
  EXPECT_NE(tried.error().code, Errc::NoPreview);

  const auto above = home.AddFile("huge.png", PNGHeaderOnly(10000, 8001));
  auto refused = renderGo(above, "png", home / "b.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::NoPreview);
  EXPECT_EQ(refused.error().text, "no preview");
  EXPECT_FALSE(fs::exists(home / "b.jpg"));
}

TEST_F(ThumbsTest, OnlyImageFilesAreRenderedAndOthersFailWithoutTouchingTheDisk) {
  // Nothing exists under this path. Together with the render count of zero, it shows that the
  // decision rests on the item's kind and extension.
  const fs::path nowhere = home / "missing";
  Item folder = item(1, nowhere / "Pics.jpg", "jpg", Kind::Folder);
  Item project = item(2, nowhere / "site.png", "png", Kind::Project);
  Item pdf = item(3, nowhere / "scan.pdf", "pdf", Kind::Document);
  Item svg = item(4, nowhere / "logo.svg", "svg", Kind::Photo);
  Item upper = item(5, nowhere / "IMG.JPG", "JPG", Kind::Photo);  // extensions arrive lower case
  for (const Item* it : {&folder, &project, &pdf, &svg, &upper}) {
    SCOPED_TRACE(it->path);
    EXPECT_FALSE(HasThumbnail(*it));
    auto got = thumbs.Get(*it);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Errc::NoPreview);
  }
  EXPECT_EQ(thumbs.Renders(), 0);
}

TEST(ImageTypes, EightExtensionsAreImagesAndFourOfThemAreSentWhole) {
  struct Case {
    const char* ext;
    bool image;
    const char* mime;
  } cases[] = {
      {"jpg", true, "image/jpeg"}, {"jpeg", true, "image/jpeg"}, {"png", true, "image/png"},
      {"gif", true, "image/gif"},  {"webp", true, "image/webp"}, {"bmp", true, ""},
      {"tif", true, ""},           {"tiff", true, ""},           {"heic", false, ""},
      {"svg", false, ""},          {"JPG", false, ""},           {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(IsImageExt(c.ext), c.image);
    EXPECT_EQ(FullImageMIME(c.ext), c.mime);
  }
}

TEST_F(ThumbsTest, CacheFilesAreNamedByIdTimeAndSizeAndRenderedAgainAfterAnEdit) {
  Item it = imageFile(42, "cat.png", quartered(80, 60));
  it.mtime = 1700000000;
  it.size = 123456;
  EXPECT_EQ(thumbs.CachePath(it), data / "previews" / "42-1700000000-123456.jpg");

  auto first = thumbs.Get(it);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, data / "previews" / "42-1700000000-123456.jpg");

  auto again = thumbs.Get(it);
  ASSERT_TRUE(again);
  EXPECT_EQ(thumbs.Renders(), 1) << "a cached thumbnail is not rendered again";

  it.mtime = 1700000100;
  auto edited = thumbs.Get(it);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->filename(), "42-1700000100-123456.jpg");
  EXPECT_EQ(thumbs.Renders(), 2);
  EXPECT_EQ(names(thumbs.Dir()),
            (std::vector<std::string>{"42-1700000000-123456.jpg", "42-1700000100-123456.jpg"}))
      << "the old thumbnail is left for the purge";
}

TEST_F(ThumbsTest, ConcurrentRequestsForOneItemRenderItOnce) {
  const Item it = imageFile(7, "big.jpg", quartered(3000, 2000), ".jpg");
  constexpr int kCallers = 8;
  Latch start(kCallers);
  std::vector<Result<fs::path>> got(kCallers, tl::unexpected(Error{}));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.ArriveAndWait();
        got[i] = thumbs.Get(it);
      });
    }
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ(*g, thumbs.CachePath(it));
  }
  EXPECT_EQ(thumbs.Renders(), 1);
}

TEST_F(ThumbsTest, RendersOfDifferentItemsAreBoundedBySlots) {
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back(imageFile(100 + i, "p" + std::to_string(i) + ".png", quartered(1500, 1500)));
  }
  {
    Latch start(static_cast<std::ptrdiff_t>(items.size()));
    std::vector<std::jthread> callers;
    for (const Item& it : items) {
      callers.emplace_back([&, it] {
        start.ArriveAndWait();
        EXPECT_TRUE(thumbs.Get(it));
      });
    }
  }
  const int slots = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
  EXPECT_EQ(thumbs.Renders(), 6);
  EXPECT_GE(thumbs.Peak(), 1);
  EXPECT_LE(thumbs.Peak(), slots);
}

// Sets the render budget for one test and puts the real one back after it.
struct BudgetLimit {
  explicit BudgetLimit(int64_t bytes) { PixelBudgetTesting::SetLimit(RenderBudget(), bytes); }
  ~BudgetLimit() { PixelBudgetTesting::SetLimit(RenderBudget(), kRenderMemoryBudget); }
  BudgetLimit(const BudgetLimit&) = delete;
  BudgetLimit& operator=(const BudgetLimit&) = delete;
};

TEST_F(ThumbsTest, RendersTakeTurnsWithinOneMemoryBudget) {
  // Each 1500 by 1500 RGB image is decoded whole (3 bytes a pixel) beside its 1200 by 1200
  // thumbnail; the budget holds two and a half such shares.
  constexpr int64_t kShare = int64_t{1500} * 1500 * 3 + int64_t{1200} * 1200 * 3;
  BudgetLimit limit(kShare * 5 / 2);
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back(imageFile(200 + i, "m" + std::to_string(i) + ".png", quartered(1500, 1500)));
  }
  {
    Latch start(static_cast<std::ptrdiff_t>(items.size()));
    std::vector<std::jthread> callers;
    for (const Item& it : items) {
      callers.emplace_back([&, it] {
        start.ArriveAndWait();
        EXPECT_TRUE(thumbs.Get(it));
      });
    }
  }
  EXPECT_EQ(thumbs.Renders(), 6);
  EXPECT_GE(RenderBudget().Peak(), kShare);
  EXPECT_LE(RenderBudget().Peak(), kShare * 5 / 2);
  EXPECT_EQ(RenderBudget().InUse(), 0);

  // A share larger than the whole budget is cut to it, so the image still renders on its own.
  PixelBudgetTesting::SetLimit(RenderBudget(), kShare / 4);
  EXPECT_TRUE(thumbs.Get(imageFile(210, "alone.png", quartered(1500, 1500))));
  EXPECT_EQ(RenderBudget().InUse(), 0);
}

// A request can wait in three places: for memory, for a slot and for another caller's render of
// the same item. The test blocks each in turn, checks that a limit of 200 ms ends the wait with an
// error, then frees the memory and expects normal service.
TEST_F(ThumbsTest, ARequestWaitsForARenderOnlyAsLongAsItsLimit) {
  using namespace std::chrono_literals;
  const int slots = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
  std::vector<std::future<Result<fs::path>>> calls;  // joined after the budget is given back
  // The test holds the whole budget, so every render that starts waits for memory.
  struct Holding {
    // Stays 0 until the budget is taken and returns to 0 once it is given back, so the destructor
    // gives back only what is still held. As held is declared after calls, it is destroyed first,
    // and the futures then join with the memory free.
    int64_t bytes = 0;
    ~Holding() {
      if (bytes > 0) RenderBudget().Give(bytes);
    }
  } held;
  ASSERT_TRUE(RenderBudget().Take(kRenderMemoryBudget, kNoDeadline, held.bytes));
  const auto ask = [&](const Item& it) {
    // The item is copied into the task because the argument is often a temporary that ends with
    // the call to ask. An index is returned since growing the vector would invalidate a reference.
    calls.push_back(std::async(std::launch::async, [&, it] { return thumbs.Get(it, 200ms); }));
    return calls.size() - 1;
  };
  const auto answeredInTime = [&](size_t call) {
    // Ten seconds is far above the 200 ms limit, so a slow machine passes while a wait without end
    // is still caught.
    return calls[call].wait_for(10s) == std::future_status::ready;
  };

  const size_t forMemory = ask(imageFile(1, "a.png", quartered(64, 64)));
  ASSERT_TRUE(answeredInTime(forMemory)) << "the request waited for memory past its limit";
  EXPECT_FALSE(calls[forMemory].get());

  // Prefetches take every slot and wait for memory with no limit of their own.
  std::vector<Item> queued;
  for (int i = 0; i < slots; ++i) {
    queued.push_back(imageFile(10 + i, "q" + std::to_string(i) + ".png", quartered(64, 64)));
  }
  thumbs.Prefetch(queued);
  // Once as many renders wait for memory as there are slots, each slot is known to be taken;
  // asking earlier could find one free.
  ASSERT_TRUE(testkit::WaitFor([&] { return RenderBudget().Waiting() == slots; }, 10s));
  const size_t forSlot = ask(imageFile(2, "b.png", quartered(64, 64)));
  // This item is already being rendered by a prefetch, so the request waits for that result and
  // not for a slot of its own.
  const size_t forOther = ask(queued[0]);
  ASSERT_TRUE(answeredInTime(forSlot)) << "the request waited for a slot past its limit";
  ASSERT_TRUE(answeredInTime(forOther)) << "the request waited for another render past its limit";
  EXPECT_FALSE(calls[forSlot].get());
  EXPECT_FALSE(calls[forOther].get());

  // Once the memory is free the prefetches finish and requests render again.
  RenderBudget().Give(std::exchange(held.bytes, 0));
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        return std::all_of(queued.begin(), queued.end(),
                           [&](const Item& it) { return fs::exists(thumbs.CachePath(it)); });
      },
      20s));
  EXPECT_TRUE(thumbs.Get(imageFile(3, "c.png", quartered(64, 64)), 10s));
}

TEST_F(ThumbsTest, PrefetchRendersImageItemsInTheBackground) {
  std::vector<Item> items = {imageFile(1, "a.png", quartered(50, 50)),
                             imageFile(2, "b.jpg", quartered(50, 50), ".jpg")};
  Item notes = item(3, home.AddFile("notes.txt", "hello"), "txt", Kind::Document);
  items.push_back(notes);
  thumbs.Prefetch(items);
  thumbs.Prefetch(items);  // asked again while queued: no second render

  // Prefetch reports no completion, so the test polls for the files. The deadline turns a lost
  // render into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(thumbs.CachePath(items[0])) && fs::exists(thumbs.CachePath(items[1])))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(thumbs.CachePath(items[0])));
  EXPECT_TRUE(fs::exists(thumbs.CachePath(items[1])));
  EXPECT_FALSE(fs::exists(thumbs.CachePath(notes)));
}

TEST_F(ThumbsTest, DestroyingTheCacheWithQueuedPrefetchesJoinsItsWorkers) {
  std::vector<Item> items;
  // Encoded once and written twenty times. The size of the picture keeps the first renders busy
  // while the cache is being destroyed.
  const std::string bytes = Encode(quartered(2000, 2000), ".jpg");
  for (int i = 0; i < 20; ++i) {
    items.push_back(item(i + 1, home.AddFile("q" + std::to_string(i) + ".jpg", bytes), "jpg"));
  }
  auto cache = std::make_unique<Thumbs>(data / "other");
  cache->Prefetch(items);
  cache.reset();  // returns once the renders already running have finished
  const int slots = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
  // Renders still queued are dropped, so no more files appear than could be in progress at once.
  // The separate folder keeps other thumbnails out of the count.
  EXPECT_LE(names(data / "other").size(), static_cast<size_t>(slots));
}

// Every end of a cache meets its idle threads as they wait; one that misses the end sleeps for
// good and the test never ends. A few hundred ends give a rare miss its chances.
TEST_F(ThumbsTest, ACacheEndsWhateverItsIdleThreadsAreDoing) {
  for (int i = 0; i < 300; ++i) {
    Thumbs cache(data / "ending",
                 RenderPoolOptions{.idleLife = std::chrono::milliseconds(1 + i % 7)});
    if (i % 2 != 0) std::this_thread::yield();
  }
}

// With a budget of 599 the target is about 449 bytes: dropping the two oldest files leaves 400.
// With 200 the target is 150, so a single file stays. At exactly 600 nothing is removed, not even
// the .part file.
TEST(Purge, TrimsOldestFilesToThreeQuartersOnlyWhenOverBudget) {
  struct Case {
    const char* name;
    int64_t budget;
    std::vector<std::string> want;
  } cases[] = {
      // Six files of 100 bytes: 600 in all.
      {"exactly at the budget", 600, {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "x.jpg.1.part"}},
      {"one byte over", 599, {"b.jpg", "c.jpg", "d.jpg", "e.jpg"}},
      {"far over", 200, {"e.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Thumbs thumbs(dir / "previews");
    // Oldest first: x.part, then a and c in the same second (name order), then b, d, e.
    const std::pair<const char*, int> files[] = {{"a.jpg", 20}, {"b.jpg", 30},
                                                 {"c.jpg", 20}, {"d.jpg", 40},
                                                 {"e.jpg", 50}, {"x.jpg.1.part", 10}};
    for (const auto& [name, age] : files) {
      const auto p = dir.AddFile(fs::path("previews") / name, std::string(100, 'j'));
      // A larger number means a newer file: 10 becomes 90 hours ago and 50 becomes 50 hours ago.
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100 - age));
    }
    thumbs.Purge(c.budget);
    EXPECT_EQ(names(dir / "previews"), c.want);
  }
}

TEST(Purge, AMissingFolderIsNoError) {
  TempDir dir;
  Thumbs thumbs(dir / "previews");
  // Removing a path that is already absent is no error either, so the test does not depend on who
  // creates the folder.
  fs::remove_all(dir / "previews");
  EXPECT_NO_THROW(thumbs.Purge(0));
  EXPECT_FALSE(fs::exists(dir / "previews"));  // nor is it made again here
}

TEST_F(ThumbsTest, TheFullImageRouteSendsSmallPendingWebImagesAndThumbnailsOtherwise) {
  const Item jpg = imageFile(1, "a.jpg", quartered(40, 40), ".jpg");
  const Item png = imageFile(2, "b.png", quartered(40, 40));
  // The copies keep the small file on disk and change only the item's size, so the choice is seen
  // to follow the item. A new id gives each copy its own cache name.
  Item big = jpg;
  big.id = 3;
  big.size = 30 * 1024 * 1024;
  Item kept = png;
  kept.id = 4;
  kept.status = Status::Kept;
  Item tiff = imageFile(5, "c.tif", quartered(40, 40), ".tif");
  Item justUnder = jpg;
  justUnder.id = 6;
  // 25 MiB is 25 * 1024 * 1024 = 26,214,400 bytes. One byte less is sent whole; the limit itself
  // already gets the thumbnail.
  justUnder.size = 26214399;
  Item atLimit = jpg;
  atLimit.id = 7;
  atLimit.size = 26214400;

  // When whole is false the type is image/jpeg whatever the source format, because the thumbnail
  // is sent in its place.
  struct Case {
    const char* name;
    const Item& it;
    bool whole;
    const char* type;
  } cases[] = {
      {"small pending jpeg", jpg, true, "image/jpeg"},
      {"small pending png", png, true, "image/png"},
      {"just under 25 MiB", justUnder, true, "image/jpeg"},
      {"30 MiB jpeg", big, false, "image/jpeg"},
      {"exactly 25 MiB", atLimit, false, "image/jpeg"},
      {"kept png", kept, false, "image/jpeg"},
      {"tiff", tiff, false, "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = FullImage(thumbs, c.it);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->contentType, c.type);
    if (c.whole) {
      EXPECT_EQ(a->file, c.it.path);
      EXPECT_EQ(a->cacheControl, "private, max-age=3600");
    } else {
      // The thumbnail is rendered on demand by the call above, so its path is the item's cache
      // path and it may be kept for a day, not an hour.
      EXPECT_EQ(a->file, thumbs.CachePath(c.it));
      EXPECT_EQ(a->cacheControl, "private, max-age=86400");
    }
  }

  auto thumb = ThumbImage(thumbs, jpg);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->file, thumbs.CachePath(jpg));
  EXPECT_EQ(thumb->contentType, "image/jpeg");
  EXPECT_EQ(thumb->cacheControl, "private, max-age=86400");

  Item folder = jpg;
  // The path and extension still name a valid JPEG, so the refusal comes from the kind alone.
  folder.kind = Kind::Folder;
  EXPECT_EQ(FullImage(thumbs, folder).error().code, Errc::NoPreview);
  Item doc = item(9, home.AddFile("r.pdf", "%PDF"), "pdf", Kind::Document);
  EXPECT_EQ(ThumbImage(thumbs, doc).error().code, Errc::NoPreview);
}

}  // namespace
}  // namespace brevanto
