// The HTTP/1.1 server. Network I/O runs asynchronously on one io_context driven by two threads,
// so an idle connection costs no thread; handlers run on a bounded pool of worker threads, so a
// handler that blocks (SQLite, file moves, thumbnails, cloud calls) never holds up I/O. A few
// workers of their own run only the requests of this account's own programs on this computer
// (the dashboard), so handlers that wait on a phone's behalf never hold the dashboard up; and
// callers that have not shown the pairing cookie may keep only some of the shared workers busy,
// so the rest stay free for paired phones.
//
// Every wait has a deadline: a connection must deliver the headers of each request, including
// the first, within the header time-out, and the whole body within the body time-out; an answer
// must keep moving (no write may stall longer than the write time-out). Who may call is decided
// from the headers alone (Options::admit), before any of the body is read.
//
// What a request may make the server hold is bounded before it is read: the request line and
// headers may have at most kMaxHeader bytes (431); a chunk's size line at most what the read
// buffer holds and its extensions kMaxChunkExtension bytes (400, then the connection closes); at
// most kMaxBody bytes of a body are kept: a longer one reaches the handler cut there, and the
// connection closes after the answer. A request to a route that reads no body (GET, HEAD, and
// whatever the admission says takes none) is answered without reading the body it declares, and
// the connection closes after the answer. Responses to HEAD carry no body. Keep-alive is honoured.
//
// Admission counts callers as people: the kernel says which account owns a connection's far end
// when it is on this computer (loopback or one of its own addresses), and every connection from
// elsewhere counts towards its IPv4 /24 (IPv6 /64). Each such caller may hold maxPerCaller
// connections; callers that are neither this account nor a known phone may together hold all but
// `reserved` of maxConnections. At a cap the oldest idle connection that has not shown the pairing
// cookie makes room (within the caller, then among strangers), so a new connection of this
// account or of a phone is never the one turned away; when nothing can make room the connection
// is closed, and when the server is full of busy connections it stops accepting for a moment.
// Accepts that only turn a connection away or close another are paced (2,000 a second at most),
// so a caller that reconnects in a loop cannot make the server spin.
//
// Connections from this account are marked fromThisUser; connections from another account of this
// computer are marked fromOtherAccount.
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
  static constexpr size_t kMaxChunkExtension = 1024;

  struct Options {
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds bodyTimeout{30000};
    std::chrono::milliseconds writeIdleTimeout{60000};
    int workers = 8;
    int localWorkers = 2;  // for this account's own callers only
    // Shared workers kept for paired phones and this account: callers that showed no pairing
    // cookie may keep at most workers - phoneWorkers of them busy.
    int phoneWorkers = 2;
    size_t maxConnections = 512;
    size_t maxPerCaller = 64;
    size_t reserved = 64;  // of maxConnections, for this account and known phones
    size_t maxQueued = 256;
    // Runs on an I/O thread with the request's line and headers (no body): a refusal given here
    // is sent instead of calling the handler; it also says whether the request showed the pairing
    // cookie and whether its route reads a body. Must be quick and must not block.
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
