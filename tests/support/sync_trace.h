// Records, in order, which files and folders the program flushes to the disk (fsync, fdatasync)
// and which names it renames or links, by standing in for those C library functions and passing
// every call on. Whether a write survives a power cut depends on that order, which a test cannot
// otherwise see. Include this header in one source file of a test program only.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace brevanto::testkit {

class SyncTrace {
 public:
  static SyncTrace& Get() {
    static SyncTrace trace;
    return trace;
  }
  void Start() {
    std::lock_guard lock(mu_);
    events_.clear();
    on_ = true;
  }
  std::vector<std::string> Stop() {
    std::lock_guard lock(mu_);
    on_ = false;
    return events_;
  }
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    if (on_) events_.push_back(std::move(event));
  }
  static std::string PathOf(int fd) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? "fd " + std::to_string(fd) : p.string();
  }

 private:
  std::mutex mu_;
  bool on_ = false;
  std::vector<std::string> events_;
};

template <class F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace brevanto::testkit

extern "C" {

int fsync(int fd) {
  static const auto real = brevanto::testkit::realFunction<int (*)(int)>("fsync");
  brevanto::testkit::SyncTrace::Get().Note("sync " + brevanto::testkit::SyncTrace::PathOf(fd));
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = brevanto::testkit::realFunction<int (*)(int)>("fdatasync");
  brevanto::testkit::SyncTrace::Get().Note("sync " + brevanto::testkit::SyncTrace::PathOf(fd));
  return real(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto real =
      brevanto::testkit::realFunction<int (*)(const char*, const char*)>("rename");
  brevanto::testkit::SyncTrace::Get().Note(std::string("rename ") + from + " " + to);
  return real(from, to);
}

int link(const char* from, const char* to) noexcept {
  static const auto real =
      brevanto::testkit::realFunction<int (*)(const char*, const char*)>("link");
  brevanto::testkit::SyncTrace::Get().Note(std::string("link ") + from + " " + to);
  return real(from, to);
}
}
