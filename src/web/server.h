// The HTTP/1.1 server. Network I/O runs asynchronously on one io_context driven by two threads,
// so an idle connection costs no thread; handlers run on a bounded pool of worker threads, so a
// handler that blocks (SQLite, file moves, thumbnails, cloud calls) never holds up I/O.
//
// Every wait has a deadline: a connection must deliver the headers of each request, including
// the first, within the header time-out, and the whole body within the body time-out; an answer
// must keep moving (no write may stall longer than the write time-out). Who may call is decided
// from the headers alone (Options::admit), before any of the body is read. At most kMaxBody bytes
// of a body are read: a longer one reaches the handler cut there, and the connection closes after
// the answer. The request line and headers may have at most kMaxHeader bytes (431). Connections
// are capped overall and per remote address (those over the cap are closed at once), and the
// requests waiting for a worker are capped too (503 beyond). Responses to HEAD carry no body.
// Keep-alive is honoured.
//
// Loopback connections are marked fromThisUser when the program at the other end runs as the
// same user as this one.
//
// Start and Shutdown are called by the owner's thread; Shutdown (or the destructor) must run
// before the handler's own state is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/platform.h"
#include "web/http.h"

namespace brevanto::web {

class Server {
 public:
  static constexpr size_t kMaxHeader = 32 * 1024;
  // As much as any handler reads of a body (a JSON body is decoded from its first 64 KiB).
  static constexpr size_t kMaxBody = 64 * 1024;

  struct Options {
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds bodyTimeout{30000};
    std::chrono::milliseconds writeIdleTimeout{60000};
    int workers = 8;
    size_t maxConnections = 512;
    size_t maxPerAddress = 64;
    size_t maxQueued = 256;
    // Runs on an I/O thread with the request's line and headers (no body): an answer given here
    // is sent instead of calling the handler. Must be quick and must not block.
    Admission admit;
    // Called (from an I/O thread) when accepting fails for good and the server stops serving.
    std::function<void(const Error&)> onServeError;
  };

  Server(Handler handler, Options options);
  ~Server();  // shuts down at once if Shutdown was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes over the listener and starts serving; returns at once. An error when the descriptor
  // cannot be used or the server was started before.
  Result<void> Start(platform::Listener listener);

  // Stops accepting, closes idle connections, lets requests in flight finish and closes their
  // connections after the answer. Connections still open at the deadline are closed. Handlers
  // still running then are waited for, since what they use is torn down after this returns.
  // An error when the deadline passed before every connection had finished.
  Result<void> Shutdown(std::chrono::milliseconds deadline);

  // The bound port (for a listener bound to port 0).
  int Port() const;

  struct Impl;  // internal to server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::web
