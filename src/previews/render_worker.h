// Rendering in worker processes. The thumbnail cache hands each render to a RenderPool, which
// keeps a few workers (this program started with kRenderWorkerOption) alive between renders and
// starts a new one when one has died. A worker gets the opened image file and its extension,
// nothing else, and answers with the JPEG or an error; a decoder that crashes, hangs or runs out
// of memory ends that worker only, and the render reports it as a fault of its own kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/files.h"
#include "platform/helper.h"
#include "previews/render.h"

namespace brevanto {

// The hidden command-line option that makes this program a render worker. Not in the usage text:
// only the thumbnail cache starts workers.
inline constexpr std::string_view kRenderWorkerOption = "--render-worker";

// What a worker runs for one request: RenderThumbnail, or a stand-in for tests.
using WorkerRender = Result<std::string> (*)(std::string_view bytes, std::string_view ext,
                                             std::string_view name, const TakeShare& takeShare);

// The worker's side: takes its link to the parent, loads the image library, locks itself down
// and serves requests one at a time until the parent closes the link. Returns the exit status:
// 0 when the parent went away, 1 when the process was not started as a worker or cannot lock
// itself down (it then renders nothing).
int RenderWorkerMain(WorkerRender render = &RenderThumbnail);

struct RenderPoolOptions {
  int workers = 2;  // kept alive between renders
  // How long one image may keep a worker busy (waiting for its memory share not counted).
  std::chrono::milliseconds deadline{30000};
  // Address space and processor time of each worker. A worker retires (and a fresh one takes
  // its place) once it has used half its processor time.
  int64_t memoryBytes = kRenderMemoryBudget + (int64_t{1} << 30);
  int cpuSeconds = 600;
  // A worker left idle this long ends, so a quiet agent keeps no decoder processes around.
  std::chrono::milliseconds idleLife{60000};
};

// The end of one render in a worker.
struct RenderOutcome {
  // The JPEG, or the worker's own error (the decoder's text, Errc::NoPreview when the image is
  // refused or its memory share did not come in time).
  Result<std::string> jpeg;
  // Non-empty when the worker itself failed: it crashed or ran past the deadline on this image
  // (`byImage`), or could not be started at all. Says how, for the log ("the render worker was
  // killed by signal 6 (Aborted)").
  std::string fault;
  bool byImage = false;
};

// A few render workers, started when first needed and kept between renders. Thread-safe: each
// render has a worker to itself (a new one is started when none is idle), and at most `workers`
// are kept when idle, each for `idleLife` at most (a thread of the pool ends the others); the
// caller bounds how many render at once. The destructor ends them all.
class RenderPool {
 public:
  explicit RenderPool(RenderPoolOptions options = {});
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Renders the opened image file in a worker. The memory share the worker asks for is taken
  // from RenderBudget, waiting until `until` at most, and held until the worker has answered. A
  // worker that ends in the middle of the render is replaced and the render tried once more;
  // one that runs past the deadline is not.
  RenderOutcome Render(const platform::ReadOnlyFile& file, std::string_view ext,
                       RenderDeadline until = kNoDeadline);

  // Workers started since construction, and those idle now (for tests).
  int64_t Started() const;
  int Idle() const;

 private:
  struct Worker;
  RenderOutcome renderOnce(const platform::ReadOnlyFile& file, std::string_view ext,
                           RenderDeadline until, bool& crashed);
  std::unique_ptr<Worker> take(std::string& fault);
  void giveBack(std::unique_ptr<Worker> w);

  void retireIdle();

  const RenderPoolOptions options_;
  mutable std::mutex mu_;  // guards idle_, started_ and stopping_
  std::condition_variable idleCv_;
  bool stopping_ = false;                      // set once, by the destructor: the retirer ends
  std::vector<std::unique_ptr<Worker>> idle_;  // the most recently used last
  int64_t started_ = 0;
  std::jthread retirer_;  // last member: joined before the workers go
};

}  // namespace brevanto
