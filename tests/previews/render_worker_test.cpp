// Thumbnails rendered in worker processes: a picture that breaks its worker costs that picture
// only, is remembered, and the worker can reach nothing but its answer. The workers are this test
// binary started again (support/render_worker_main.cpp), whose render also knows the test images
// that abort, hang or try to get out.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/files.h"
#include "previews/image_support.h"
#include "previews/render_worker.h"
#include "previews/thumbnails.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/render_worker_main.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Decode;
using testkit::Encode;
using testkit::kTestImage;
using testkit::Solid;
using testkit::TempDir;

class RenderWorkerTest : public ::testing::Test {
 protected:
  Item item(int64_t id, const std::string& name, const std::string& bytes, int64_t mtime = 0) {
    const fs::path p = home.AddFile(name, bytes);
    Item it;
    it.id = id;
    it.path = p.string();
    it.kind = Kind::Photo;
    it.ext = name.substr(name.rfind('.') + 1);
    it.size = static_cast<int64_t>(bytes.size());
    it.mtime = mtime != 0 ? mtime : 1700000000 + id;
    it.status = Status::Pending;
    return it;
  }

  std::string testImage(const char* command) { return std::string(kTestImage) + command; }

  TempDir home;
  TempDir data;
};

TEST_F(RenderWorkerTest, JpegsWithOnePixelSidesRenderInGreyAndColour) {
  struct Case {
    const char* name;
    int w, h, bands;
    int wantW, wantH;
  } cases[] = {
      {"grey 1x1", 1, 1, 1, 1, 1},          {"colour 1x1", 1, 1, 3, 1, 1},
      {"grey 3000x1", 3000, 1, 1, 1200, 1}, {"colour 3000x1", 3000, 1, 3, 1200, 1},
      {"grey 1x3000", 1, 3000, 1, 1, 1200}, {"colour 1x3000", 1, 3000, 3, 1, 1200},
      {"colour 9x1", 9, 1, 3, 9, 1},        {"grey 2x4000", 2, 4000, 1, 1, 1200},
  };
  Thumbs thumbs(data / "previews");
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = c.bands == 1 ? Solid(c.w, c.h, {128}) : Solid(c.w, c.h, {200, 100, 50});
    ++id;
    const Item it = item(id, "p" + std::to_string(id) + ".jpg", Encode(img, ".jpg"));
    auto got = thumbs.Get(it);
    ASSERT_TRUE(got) << got.error().text;
    const auto thumb = Decode(*got);
    EXPECT_EQ(thumb.width(), c.wantW);
    EXPECT_EQ(thumb.height(), c.wantH);
    EXPECT_EQ(thumb.bands(), 3);
  }
}

TEST_F(RenderWorkerTest, ACrashingPictureCostsItsOwnPreviewOnceAndIsRemembered) {
  testkit::LogCapture log;
  const Item bad = item(1, "tracker.jpg", testImage("abort"));
  const Item good = item(2, "photo.png", Encode(Solid(40, 30, {0, 0, 255}), ".png"));
  {
    Thumbs thumbs(data / "previews");
    auto failed = thumbs.Get(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, Errc::NoPreview);
    EXPECT_EQ(failed.error().text, "no preview");
    // The next picture gets a fresh worker.
    auto served = thumbs.Get(good);
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(Decode(*served).width(), 40);

    // Asked again (the next queue load): answered from the marker, with no render.
    const int64_t renders = thumbs.Renders();
    EXPECT_FALSE(thumbs.Get(bad));
    EXPECT_EQ(thumbs.Renders(), renders);
    EXPECT_TRUE(fs::exists(thumbs.FailedPath(bad)));
  }
  // After a restart too.
  {
    Thumbs thumbs(data / "previews");
    EXPECT_FALSE(thumbs.Get(bad));
    EXPECT_EQ(thumbs.Renders(), 0);
    // A changed file is tried again.
    Item edited = bad;
    edited.mtime += 60;
    EXPECT_FALSE(thumbs.Get(edited));
    EXPECT_EQ(thumbs.Renders(), 1);
  }
  const std::string text = log.Text();
  // How the system says the worker ended is the helper's to word (render_worker_linux_test).
  const std::regex line(
      R"(thumbnails: no preview for .*tracker\.jpg \(item 1\): the render worker )");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()),
      2)  // the original and the edited file
      << text;
}

TEST_F(RenderWorkerTest, PrefetchingACrashingPictureLeavesTheOthersRendered) {
  Thumbs thumbs(data / "previews");
  std::vector<Item> page;
  for (int i = 1; i <= 6; ++i) {
    page.push_back(i % 3 == 0 ? item(i, "bad" + std::to_string(i) + ".jpg", testImage("abort"))
                              : item(i, "ok" + std::to_string(i) + ".png",
                                     Encode(Solid(20 + i, 10, {255, 0, 0}), ".png")));
  }
  thumbs.Prefetch(page);
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        for (const Item& it : page) {
          if (!fs::exists(thumbs.CachePath(it)) && !fs::exists(thumbs.FailedPath(it))) return false;
        }
        return true;
      },
      20s));
  for (const Item& it : page) {
    SCOPED_TRACE(it.path);
    const bool bad = it.id % 3 == 0;
    EXPECT_EQ(fs::exists(thumbs.CachePath(it)), !bad);
    EXPECT_EQ(fs::exists(thumbs.FailedPath(it)), bad);
  }
}

TEST_F(RenderWorkerTest, AHungWorkerIsEndedAtTheDeadlineAndThePictureRemembered) {
  Thumbs thumbs(data / "previews", RenderPoolOptions{.deadline = 300ms});
  const Item hung = item(1, "spin.gif", testImage("hang"));
  const auto started = std::chrono::steady_clock::now();
  auto got = thumbs.Get(hung);
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(fs::exists(thumbs.FailedPath(hung)));
  auto marker = platform::ReadOnlyFile::Open(thumbs.FailedPath(hung));
  ASSERT_TRUE(marker);
  std::string reason(200, '\0');
  reason.resize(*marker->Read(reason.data(), reason.size()));
  EXPECT_EQ(reason, "the render worker ran past its deadline of 300 ms and was ended\n");

  const Item good = item(2, "photo.webp", Encode(Solid(16, 16, {0, 255, 0}), ".webp"));
  EXPECT_TRUE(thumbs.Get(good));
}

TEST_F(RenderWorkerTest, ACrashIsTriedOnceMoreInAFreshWorkerAndAHangIsNot) {
  RenderPool pool(RenderPoolOptions{.deadline = 300ms});
  const auto render = [&](const char* name, const std::string& bytes) {
    auto file = platform::ReadOnlyFile::Open(home.AddFile(name, bytes));
    EXPECT_TRUE(file);
    return pool.Render(*file, "jpg");
  };
  const RenderOutcome crashed = render("a.jpg", testImage("abort"));
  EXPECT_FALSE(crashed.jpeg);
  EXPECT_TRUE(crashed.byImage);
  EXPECT_EQ(crashed.fault.rfind("the render worker ", 0), 0u) << crashed.fault;
  EXPECT_EQ(pool.Started(), 2);
  const RenderOutcome hung = render("h.jpg", testImage("hang"));
  EXPECT_TRUE(hung.byImage);
  EXPECT_EQ(pool.Started(), 3);
}

TEST_F(RenderWorkerTest, AnIdleWorkerEndsAfterItsIdleLifeAndTheNextRenderStartsAnother) {
  RenderPool pool(RenderPoolOptions{.idleLife = 200ms});
  const fs::path p = home.AddFile("a.png", Encode(Solid(8, 8, {5, 5, 5}), ".png"));
  auto file = platform::ReadOnlyFile::Open(p);
  ASSERT_TRUE(file);
  ASSERT_TRUE(pool.Render(*file, "png").jpeg);
  EXPECT_EQ(pool.Idle(), 1);
  ASSERT_TRUE(testkit::WaitFor([&] { return pool.Idle() == 0; }, 10s));
  ASSERT_TRUE(pool.Render(*file, "png").jpeg);
  EXPECT_EQ(pool.Started(), 2);
}

TEST_F(RenderWorkerTest, ADecoderErrorIsTheWorkersAnswerAndTheWorkerIsKept) {
  RenderPool pool;
  const auto render = [&](const char* name, const std::string& bytes) {
    auto file = platform::ReadOnlyFile::Open(home.AddFile(name, bytes));
    EXPECT_TRUE(file);
    return pool.Render(*file, "png");
  };
  for (const std::string& broken :
       {std::string("not an image at all"), std::string("\x89PNG\r\n\x1A\n", 8)}) {
    const RenderOutcome out = render("broken.png", broken);
    EXPECT_EQ(out.fault, "");
    ASSERT_FALSE(out.jpeg);
    EXPECT_EQ(out.jpeg.error().code, Errc::Internal);
  }
  // A picture above the pixel limit is refused from its header as in process.
  const RenderOutcome huge = render("huge.png", testkit::PNGHeaderOnly(10000, 8001));
  ASSERT_FALSE(huge.jpeg);
  EXPECT_EQ(huge.jpeg.error().code, Errc::NoPreview);
  EXPECT_TRUE(render("ok.png", Encode(Solid(5, 5, {1, 2, 3}), ".png")).jpeg);
  EXPECT_EQ(pool.Started(), 1);
}

}  // namespace
}  // namespace brevanto
