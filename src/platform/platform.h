// The operating system, behind one small interface. Nothing outside platform/ includes an OS
// header or tests which OS it runs on. All functions are safe to call from any thread unless a
// comment says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace brevanto::platform {

// The user's home folder: $HOME, else the password database.
Result<std::filesystem::path> HomeDir();

// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> UserConfigDir();

// Creates a folder and every missing parent with the given access; existing folders keep theirs.
Result<void> MakeDirs(const std::filesystem::path& dir, Access access);

// A folder only this user may use: creates `dir` with mode 0700 (its parents as MakeDirs does)
// when missing. An existing one is refused unless it is a folder itself, not a link to one, and
// belongs to this user; group and other access is taken away from it.
Result<void> MakePrivateDir(const std::filesystem::path& dir);

// Writes a whole file, creating or truncating it, readable and writable by the owner only.
Result<void> WritePrivateFile(const std::filesystem::path& path, std::string_view data);

// Replaces the file at `path` with `data` so that a crash or power cut at any moment leaves either
// the old file or the new one whole: the data goes to `path` + ".tmp" (owner-only) and onto the
// disk, is renamed over `path`, and the folder's new entry is flushed too.
Result<void> ReplaceFileDurably(const std::filesystem::path& path, std::string_view data);

// Replaces `to` with `from` in one step.
Result<void> RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file. A missing file is an error with code NotFound.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// The computer's host name; empty when it cannot be read.
std::string HostName();

// True when standard output is a terminal that shows colour escape codes: not redirected, TERM
// set and not "dumb", and NO_COLOR unset or empty.
bool StdoutTakesColours();

// The operating system's name as shown to people and peers: "Linux", "macOS" or "Windows".
std::string_view OSName();

// Credential protection for secrets kept in the data folder. Protected text starts with "enc1:"
// and holds the AES-256-GCM nonce, ciphertext and tag under a random key kept in "secret.key"
// (owner-only) in the data folder; the key is made at the first protection. On Windows the
// system's per-user data protection holds it instead ("dpapi1:" + base64url of its blob; no key
// file), and an "enc1:" value from another system counts as protected but cannot be opened.
bool IsProtected(std::string_view stored);
Result<std::string> ProtectSecret(const std::filesystem::path& dataDir, std::string_view plain);
Result<std::string> UnprotectSecret(const std::filesystem::path& dataDir, std::string_view stored);

// A bound, listening TCP socket. Owns the socket; the HTTP server takes it over.
class Listener {
 public:
  Listener() = default;
  Listener(SocketHandle socket, int port) : socket_(std::move(socket)), port_(port) {}

  bool Valid() const { return socket_.Valid(); }
  int Port() const { return port_; }
  // Hands the socket to a new owner; the listener is empty afterwards.
  SocketHandle Release() { return std::move(socket_); }
  void Close() { socket_.Close(); }

 private:
  SocketHandle socket_;
  int port_ = 0;
};

// Binds a TCP listener on every IPv4 interface. Port 0 picks a free port. The error reads as
// "listen tcp 0.0.0.0:4848: bind: Address already in use".
Result<Listener> ListenTCP4(int port);

// Quit signals (interrupt, terminate). BlockQuitSignals must run in the main thread before any
// other thread starts, so that every thread inherits the blocked mask and only the watcher
// receives them.
void BlockQuitSignals();

// Calls onSignal (from its own thread) when a quit signal arrives, until destroyed.
class QuitSignalWatcher {
 public:
  explicit QuitSignalWatcher(std::function<void()> onSignal);
  ~QuitSignalWatcher();
  QuitSignalWatcher(const QuitSignalWatcher&) = delete;
  QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::platform
