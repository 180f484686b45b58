#include "previews/render_worker.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/fatal.h"
#include "platform/mapped_file.h"

namespace brevanto {
namespace {

// Messages, each one byte of kind followed by its text:
//   parent to worker: 'R' ext (with the image file), 'G' (the share is granted), 'S' (it is not)
//   worker to parent: 'H' (ready), 'N' bytes (the share it asks for), 'J' jpeg, 'E' code text,
//   the answers after a line with the processor seconds the worker has used.
constexpr char kRender = 'R';
constexpr char kGranted = 'G';
constexpr char kRefused = 'S';
constexpr char kReady = 'H';
constexpr char kNeed = 'N';
constexpr char kJPEG = 'J';
constexpr char kError = 'E';

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kReapWait = std::chrono::milliseconds(200);
constexpr auto kForever = std::chrono::steady_clock::time_point::max();

std::string answer(char kind, std::string_view body) {
  std::string m = fmt::format("{}{:.3f}\n", kind, platform::ProcessorSeconds());
  m += body;
  return m;
}

}  // namespace

int RenderWorkerMain(WorkerRender render) {
  auto link = platform::ParentLink();
  if (!link) return 1;
  // Everything the decoders load lazily is loaded now, while files can still be opened.
  (void)CodecReady();
  (void)ImagingWarmUp();
  if (!platform::LockDown()) return 1;
  if (!link->Send(std::string(1, kReady))) return 0;
  for (;;) {
    auto got = link->Receive(kForever);
    if (!got || !*got) return 0;
    platform::Channel::Message& req = **got;
    if (req.bytes.empty() || req.bytes[0] != kRender || !req.file) {
      if (!link->Send(answer(kError, "Ibad request"))) return 0;
      continue;
    }
    const std::string ext = req.bytes.substr(1);
    bool linkLost = false;
    const TakeShare takeShare = [&](int64_t bytes) {
      if (!link->Send(std::string(1, kNeed) + std::to_string(bytes))) {
        linkLost = true;
        return false;
      }
      auto reply = link->Receive(kForever);
      if (!reply || !*reply) {
        linkLost = true;
        return false;
      }
      return (*reply)->bytes == std::string(1, kGranted);
    };
    Result<std::string> jpeg = [&]() -> Result<std::string> {
      auto mapped = platform::MappedFile::Map(*req.file);
      if (!mapped) return tl::unexpected(mapped.error());
      return render(mapped->Bytes(), ext, "image", takeShare);
    }();
    req.file.reset();
    if (linkLost) return 0;
    const std::string reply =
        jpeg ? answer(kJPEG, *jpeg)
             : answer(kError,
                      (jpeg.error().code == Errc::NoPreview ? "P" : "I") + jpeg.error().text);
    const bool sent = link->Send(reply).has_value();
    if (!sent) return 0;
  }
}

struct RenderPool::Worker {
  platform::HelperProcess process;
  double cpuSeconds = 0;
  std::chrono::steady_clock::time_point idleSince{};
};

RenderPool::RenderPool(RenderPoolOptions options)
    : options_(options),
      retirer_([this] { GuardThread("render workers", [&] { retireIdle(); }); }) {}

RenderPool::~RenderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  idleCv_.notify_all();
  retirer_ = {};  // joins
}

int64_t RenderPool::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int RenderPool::Idle() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

void RenderPool::retireIdle() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Looks again when the oldest idle worker is due, or a tenth of the life when none is idle.
    auto next = std::chrono::steady_clock::now() + options_.idleLife / 10;
    if (!idle_.empty()) next = idle_.front()->idleSince + options_.idleLife;
    if (idleCv_.wait_until(lock, next, [this] { return stopping_; })) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Worker>> due;
    while (!idle_.empty() && now - idle_.front()->idleSince >= options_.idleLife) {
      due.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    // Ended without the lock: ending a process waits for the system.
    lock.unlock();
    due.clear();
    lock.lock();
  }
}

std::unique_ptr<RenderPool::Worker> RenderPool::take(std::string& fault) {
  for (;;) {
    std::unique_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) {
        ++started_;
        break;
      }
      w = std::move(idle_.back());
      idle_.pop_back();
    }
    // An idle worker says nothing; one that has something to read has ended (killed from
    // outside, or out of time), and the next image must not be blamed for it.
    auto probe = w->process.Link().Receive(std::chrono::steady_clock::now());
    if (probe && !*probe) return w;
  }
  auto started = platform::HelperProcess::Start(
      {std::string(kRenderWorkerOption)},
      {.memoryBytes = options_.memoryBytes, .cpuSeconds = options_.cpuSeconds});
  if (!started) {
    fault = "the render worker could not be started: " + started.error().text;
    return nullptr;
  }
  auto w = std::make_unique<Worker>(Worker{std::move(*started)});
  auto hello = w->process.Link().Receive(std::chrono::steady_clock::now() + kStartWait);
  if (!hello || !*hello || (*hello)->bytes != std::string(1, kReady)) {
    const std::string how = hello && !*hello ? w->process.Kill() : w->process.Reap(kReapWait);
    fault = "the render worker did not start: it " + how;
    return nullptr;
  }
  return w;
}

void RenderPool::giveBack(std::unique_ptr<Worker> w) {
  // A worker near its processor-time limit ends now, between renders, rather than in the middle
  // of one.
  if (options_.cpuSeconds > 0 && w->cpuSeconds * 2 >= options_.cpuSeconds) return;
  w->idleSince = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  if (static_cast<int>(idle_.size()) >= options_.workers) return;  // ended after the unlock
  idle_.push_back(std::move(w));
  lock.unlock();
  idleCv_.notify_all();
}

namespace {

// A share of RenderBudget held for one render in a worker.
class HeldShare {
 public:
  HeldShare() = default;
  ~HeldShare() {
    if (bytes_ > 0) RenderBudget().Give(bytes_);
  }
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;
  bool Take(int64_t bytes, RenderDeadline until) {
    int64_t taken = 0;
    if (!RenderBudget().Take(bytes, until, taken)) return false;
    bytes_ += taken;
    return true;
  }

 private:
  int64_t bytes_ = 0;
};

}  // namespace

RenderOutcome RenderPool::Render(const platform::ReadOnlyFile& file, std::string_view ext,
                                 RenderDeadline until) {
  bool crashed = false;
  RenderOutcome out = renderOnce(file, ext, until, crashed);
  // Once more in a fresh worker: some decoder faults depend on timing between the library's
  // threads or on what the worker decoded before, and the picture is not to blame for them. A
  // picture that brings its decoder down every time does so twice.
  if (crashed) out = renderOnce(file, ext, until, crashed);
  return out;
}

RenderOutcome RenderPool::renderOnce(const platform::ReadOnlyFile& file, std::string_view ext,
                                     RenderDeadline until, bool& crashed) {
  crashed = false;
  RenderOutcome out{Fail(Errc::NoPreview, "no preview"), {}};
  auto w = take(out.fault);
  if (!w) return out;
  platform::Channel& link = w->process.Link();
  const auto lost = [&](const std::string& how) {
    out.jpeg = Fail(Errc::NoPreview, "no preview");
    out.fault = "the render worker " + how;
    out.byImage = true;
    return out;
  };
  // The worker ended by itself in the middle of the render.
  const auto ended = [&] {
    crashed = true;
    return lost(w->process.Reap(kReapWait));
  };
  if (!link.Send(std::string(1, kRender) + std::string(ext), &file)) return ended();
  HeldShare share;
  auto deadline = std::chrono::steady_clock::now() + options_.deadline;
  for (;;) {
    auto got = link.Receive(deadline);
    if (!got) return ended();
    if (!*got) {
      w->process.Kill();
      return lost(
          fmt::format("ran past its deadline of {} ms and was ended", options_.deadline.count()));
    }
    const std::string& m = (*got)->bytes;  // NOLINT: moved from only on the way out
    if (m.empty()) return lost("sent an empty message: " + w->process.Kill());
    if (m[0] == kNeed) {
      int64_t bytes = 0;
      const auto [p, ec] = std::from_chars(m.data() + 1, m.data() + m.size(), bytes);
      const bool granted = ec == std::errc() && bytes >= 0 && share.Take(bytes, until);
      if (!link.Send(std::string(1, granted ? kGranted : kRefused))) return ended();
      // Waiting for the share is not the worker's time.
      deadline = std::chrono::steady_clock::now() + options_.deadline;
      continue;
    }
    const size_t eol = m.find('\n');
    if ((m[0] != kJPEG && m[0] != kError) || eol == std::string::npos) {
      return lost("sent a message it should not: " + w->process.Kill());
    }
    double cpu = 0;
    std::from_chars(m.data() + 1, m.data() + eol, cpu);
    w->cpuSeconds = cpu;
    if (m[0] == kJPEG) {
      std::string jpeg = std::move((*got)->bytes);
      jpeg.erase(0, eol + 1);
      out.jpeg = std::move(jpeg);
    } else {
      const std::string_view body = std::string_view(m).substr(eol + 1);
      const bool refused = !body.empty() && body[0] == 'P';
      out.jpeg = Fail(refused ? Errc::NoPreview : Errc::Internal,
                      std::string(body.empty() ? body : body.substr(1)));
    }
    giveBack(std::move(w));
    return out;
  }
}

}  // namespace brevanto
