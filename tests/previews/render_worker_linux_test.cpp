// What only Linux can show of the render workers: the seccomp filter and the environment a worker
// is left with, the address-space limit, and how the system words a worker's end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "previews/image_support.h"
#include "previews/render_worker.h"
#include "support/render_worker_main.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::Encode;
using testkit::kTestImage;
using testkit::Solid;

class RenderWorkerOnLinux : public ::testing::Test {
 protected:
  std::string testImage(const char* command) { return std::string(kTestImage) + command; }

  testkit::TempDir home;
};

TEST_F(RenderWorkerOnLinux, TheWorkerCanOpenNoFileSocketOrProcessAndHasNoEnvironment) {
  RenderPool pool;
  const fs::path p = home.AddFile("escape.png", testImage("escape"));
  auto file = platform::ReadOnlyFile::Open(p);
  ASSERT_TRUE(file);
  const RenderOutcome out = pool.Render(*file, "png");
  EXPECT_EQ(out.fault, "");
  ASSERT_FALSE(out.jpeg);
  EXPECT_EQ(out.jpeg.error().text,
            "open Operation not permitted; create Operation not permitted; "
            "socket Operation not permitted; fork Operation not permitted; HOME unset");
  // The same worker goes on rendering real pictures.
  const fs::path real = home.AddFile("real.jpg", Encode(Solid(30, 20, {9, 9, 9}), ".jpg"));
  auto realFile = platform::ReadOnlyFile::Open(real);
  ASSERT_TRUE(realFile);
  const RenderOutcome rendered = pool.Render(*realFile, "jpg");
  ASSERT_TRUE(rendered.jpeg) << rendered.jpeg.error().text;
  EXPECT_EQ(pool.Started(), 1);
}

TEST_F(RenderWorkerOnLinux, AWorkersAddressSpaceIsLimited) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#endif
  RenderPool pool;
  auto file = platform::ReadOnlyFile::Open(home.AddFile("big.tif", testImage("allocate")));
  ASSERT_TRUE(file);
  const RenderOutcome out = pool.Render(*file, "tif");
  ASSERT_FALSE(out.jpeg);
  EXPECT_EQ(out.jpeg.error().text, "refused");
}

TEST_F(RenderWorkerOnLinux, AnAbortIsReportedAsTheSignalThatEndedTheWorker) {
  RenderPool pool;
  auto file = platform::ReadOnlyFile::Open(home.AddFile("a.jpg", testImage("abort")));
  ASSERT_TRUE(file);
  const RenderOutcome crashed = pool.Render(*file, "jpg");
  EXPECT_TRUE(crashed.byImage);
  EXPECT_EQ(crashed.fault, "the render worker was killed by signal 6 (Aborted)");
}

}  // namespace
}  // namespace brevanto
