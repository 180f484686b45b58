// Helper processes: another start of this program that does one risky job (decoding the user's
// images) for this process, so that a fault in that job ends the helper, never this process.
//
// The parent starts a helper with HelperProcess::Start and talks to it over a Channel; the
// helper takes its end with ParentLink, loads what it needs, and then calls LockDown, after which
// it can open no file, socket or process and reaches the world only through the channel and the
// files handed to it. Memory and CPU limits are set by the parent when it starts the helper (on
// POSIX resource limits; a job object is the Windows counterpart).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace brevanto::platform {

// One end of the link between a parent and its helper: whole messages both ways, each of them
// optionally carrying an open file for the other side to read. Not thread-safe: one user at a
// time. Move-only; the destructor closes the link, which the other side sees as its end.
class Channel {
 public:
  struct Message {
    std::string bytes;
    std::optional<ReadOnlyFile> file;
  };

  Channel(Channel&& other) noexcept = default;
  Channel& operator=(Channel&& other) noexcept = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() = default;

  // Sends one message (at most kMaxMessage bytes). A closed link is an error, never a signal.
  Result<void> Send(std::string_view bytes, const ReadOnlyFile* file = nullptr);
  // The next message, waiting until `until`: nothing when the time ran out first; an error when
  // the other side closed the link (it ended) or sent something that is not a message.
  Result<std::optional<Message>> Receive(std::chrono::steady_clock::time_point until);

  static constexpr size_t kMaxMessage = 64 << 20;

 private:
  friend class HelperProcess;
  friend Result<Channel> ParentLink();
#if defined(_WIN32)
  // A pipe. Files are handed over by duplicating them into the helper, so the parent's end knows
  // the helper's process; it also ends a helper that commits more memory than `memoryLimit`.
  Channel(FileHandle pipe, NativeProcess peer, int64_t memoryLimit)
      : pipe_(std::move(pipe)), peer_(peer), memoryLimit_(memoryLimit) {}
  bool overLimit() const { return overLimit_; }
  FileHandle pipe_;
  NativeProcess peer_ = kNoProcess;  // not owned: the HelperProcess holds it
  int64_t memoryLimit_ = 0;
  bool overLimit_ = false;
#else
  explicit Channel(SocketHandle socket) : socket_(std::move(socket)) {}
  SocketHandle socket_;
#endif
};

// What a helper may use. Zero means no limit.
struct HelperLimits {
  int64_t memoryBytes = 0;  // address space of the whole helper
  int cpuSeconds = 0;       // processor time over the helper's whole life
};

// A running helper. The destructor ends it (if it still runs) and collects it. Not thread-safe.
class HelperProcess {
 public:
  // Starts this very program (the file it was started from, even when an update has replaced
  // the file at its path since) with `args`, its standard streams on the null device, the
  // channel as its only other open file, its own process group (a terminal's Ctrl-C is not meant
  // for it), next to no environment (only the libraries' own settings), and the limits. Refused
  // inside a helper, so a helper can never start helpers of its own.
  static Result<HelperProcess> Start(const std::vector<std::string>& args,
                                     const HelperLimits& limits);

  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  Channel& Link() { return link_; }

  // Ends the helper now, collects it and says how it ended ("was killed by signal 9 (Killed)").
  std::string Kill();
  // After the helper closed its link: waits up to `within` for it to end by itself, then ends it
  // as Kill does, and says how it ended ("exited with status 1", "was killed by signal 6
  // (Aborted)").
  std::string Reap(std::chrono::milliseconds within);

 private:
  HelperProcess(NativeProcess process, Channel link) : pid_(process), link_(std::move(link)) {}
  std::string collect(bool kill, std::chrono::milliseconds within);
  NativeProcess pid_ = kNoProcess;
  Channel link_;
#if defined(_WIN32)
  void* job_ = nullptr;  // the job object holding the helper, which ends it when closed
#endif
};

// In a helper: true when this process was started by HelperProcess::Start.
bool IsHelper();

// In a helper: its end of the channel its parent started it with.
Result<Channel> ParentLink();

// In a helper, once everything it needs is loaded: from here on the process gains no privilege,
// opens no file, socket or process, and sends no signal but to itself. Calls that are refused
// fail with "Operation not permitted"; the process goes on.
Result<void> LockDown();

// The processor time this process has used so far, in seconds.
double ProcessorSeconds();

}  // namespace brevanto::platform
