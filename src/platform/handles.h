// The operating system's own handles of open files and sockets, owned. Callers outside platform/
// never look inside one: they pass it on whole, and the one place that gives a handle to a
// library taking the system's own type (the HTTP server's acceptor and file bodies) converts it
// there.
#pragma once

#include <cstdint>
#include <utility>

namespace brevanto::platform {

#if defined(_WIN32)
using NativeFile = void*;        // a HANDLE
using NativeSocket = uintptr_t;  // a SOCKET
inline const NativeFile kNoFile = reinterpret_cast<NativeFile>(~uintptr_t{0});
inline constexpr NativeSocket kNoSocket = ~uintptr_t{0};
using NativeProcess = void*;  // a process HANDLE
inline const NativeProcess kNoProcess = nullptr;
#else
using NativeFile = int;  // a file descriptor
using NativeSocket = int;
inline constexpr NativeFile kNoFile = -1;
inline constexpr NativeSocket kNoSocket = -1;
using NativeProcess = int;  // a process id
inline constexpr NativeProcess kNoProcess = -1;
#endif

// An open file; closed when its owner goes. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeFile native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.Release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  bool Valid() const { return native_ != kNoFile; }
  NativeFile Native() const { return native_; }
  // Hands the system's handle to a new owner, which closes it; this one is empty afterwards.
  NativeFile Release() { return std::exchange(native_, kNoFile); }
  void Close();

 private:
  NativeFile native_ = kNoFile;
};

// An open socket; closed when its owner goes. Move-only.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(NativeSocket native) : native_(native) {}
  SocketHandle(SocketHandle&& other) noexcept : native_(other.Release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.Release();
    }
    return *this;
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() { Close(); }

  bool Valid() const { return native_ != kNoSocket; }
  NativeSocket Native() const { return native_; }
  // Hands the system's handle to a new owner, which closes it; this one is empty afterwards.
  NativeSocket Release() { return std::exchange(native_, kNoSocket); }
  void Close();

 private:
  NativeSocket native_ = kNoSocket;
};

}  // namespace brevanto::platform
