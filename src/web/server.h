// The HTTP/1.1 server. Network I/O runs asynchronously on one io_context driven by two threads,
// so an idle connection costs no thread; handlers run on a bounded pool of worker threads, so a
// handler that blocks (SQLite, file moves, thumbnails, cloud calls) never holds up I/O.
//
// A connection must deliver the headers of each request, including the first, within the
// header time-out; bodies, handlers and writes have no time limit. A request's body may be at
// most kMaxBody bytes (413 beyond), its request line and headers at most kMaxHeader bytes (431).
// Responses to HEAD carry no body. Keep-alive is honoured.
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
  static constexpr size_t kMaxBody = 1024 * 1024;

  struct Options {
    std::chrono::milliseconds headerTimeout{10000};
    int workers = 8;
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
