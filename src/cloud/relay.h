// Relay: the tunnel through which the phone reaches this computer away from home. While the
// computer is linked, the relay keeps one outgoing WebSocket open to the cloud service's relay
// endpoint; the service sends the phone's API requests down it as "req" frames, the relay runs
// each through the handler it was given and sends the answer back as a "res" frame.
//
// Connecting: a session dials with the device token as a bearer token and the program's user
// agent, greets the service with a "hello" frame, pings every 25 s and ends when nothing (no
// message, no pong) arrives for 90 s, when a message is over 32 MiB, or when a write fails or
// takes over its deadline. A lost session is retried after 1, 2, 4 … 60 s with up to half again
// of jitter, after 1 to 1.5 s when it held for over a minute. Without a token the relay looks
// again every 60 s, or at once when kicked. A 401 to the handshake means the service no longer
// knows the device: the relay logs it and calls forgetLink, and the next round finds no token.
//
// Requests: only GET and POST under "/api/" reach the handler; everything else is answered 404
// with no body. Requests run on a pool of request threads of the relay's own, as many as the
// HTTP server has workers, so a slow one holds up no other until they are all busy; beyond that
// they wait in a bounded queue, and a request that finds the queue full (or no thread to run
// on) is answered 503 at once. A request keeps running when the connection drops (its answer
// then goes nowhere). A handler that throws is logged and answered 500. Only Content-Type,
// Cache-Control and Content-Disposition cross back.
//
// Memory. What a session holds (request bodies not yet answered, answers not yet written) is
// capped: past the cap the session reads no further frames, and request threads wait with their
// answers (and before taking on the next request), until the writer has brought it back below;
// so a service that sends faster than it reads cannot make the agent queue without end. Frame
// headers over 64 KiB are malformed.
//
// Threads. Start runs the loop on a thread of its own; Stop sends the close frame 1000 "bye" on
// a live connection, asks the request threads to stop, drops the requests still queued, and
// joins the threads and the loop. Kick and Connected may be called from any thread; Kick never
// blocks. Writes to a connection happen on its I/O thread only, one at a time, in the order they
// were queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"

namespace brevanto {

namespace proto {
struct Header;
}

// One relayed request as the handler sees it.
struct RelayRequest {
  std::string method;                          // "GET" or "POST"
  std::string target;                          // path and query as sent: "/api/queue?deck=all&n=5"
  std::map<std::string, std::string> headers;  // canonical names ("Content-Type"), one value each
  std::string body;
  std::string remoteAddr = "relay:0";
  std::stop_token stop;  // requested when the relay stops
};

// A handler's answer. Headers other than the three the relay passes on are dropped.
struct RelayResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

using RelayHandler = std::function<RelayResponse(const RelayRequest&)>;

// The WebSocket URL of the relay endpoint under a cloud base URL: trailing "/" removed,
// "/api/v1/relay" appended, "http" made "ws" and "https" "wss"; an error for a base that does not
// parse as a URL.
Result<std::string> relayURL(std::string_view base);

// The proxy a connection to host goes through, as curl reads the environment for the REST
// client: "https_proxy" (or "HTTPS_PROXY") for wss, "http_proxy" for ws, else "all_proxy" (or
// "ALL_PROXY"); none when "no_proxy" (or "NO_PROXY") is "*" or lists the host or a domain it is
// in. A proxy without a scheme is taken as http://. Empty: connect directly.
std::string ProxyFor(bool tls, std::string_view host);

// "Content-Type" for "content-type": each dash-separated word capitalised, the rest lowercase.
std::string CanonicalHeaderName(std::string_view name);

class Relay {
 public:
  // The limits and the waiting; tests shorten the deadlines and watch the retry delays.
  struct Options {
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(20);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
    std::chrono::milliseconds readTimeout = std::chrono::seconds(90);
    std::chrono::milliseconds pingInterval = std::chrono::seconds(25);
    std::chrono::milliseconds pingWriteTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds closeTimeout = std::chrono::seconds(1);
    std::chrono::milliseconds unlinkedWait = std::chrono::seconds(60);
    size_t maxMessage = 32 * 1024 * 1024;
    // The request threads, as many as the HTTP server's workers, and the requests that may wait
    // for one, as many as the server lets wait for its workers.
    int workers = 8;
    size_t maxQueued = 256;
    // What one session may hold of request bodies and unwritten answers before it stops reading
    // (and of unwritten answers before request threads wait to hand theirs over): room for a
    // couple of full images besides the small answers.
    size_t maxHeldBytes = 64 * 1024 * 1024;
    Clock now;  // session lengths; default: the system clock
    // A jitter drawn uniformly from 0 to `upTo` inclusive; default: a random one.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds upTo)> jitter;
    // How long to really wait for a retry delay of `delay` (base plus jitter); default: all of
    // it. Tests record the delay and wait less.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds delay)> retryWait;
  };

  // handler answers the requests; forgetLink clears the stored link when the service refuses
  // the device. version goes into the greeting and the user agent.
  Relay(std::shared_ptr<Config> cfg, std::string version, RelayHandler handler,
        std::function<void()> forgetLink, Options options);
  Relay(std::shared_ptr<Config> cfg, std::string version, RelayHandler handler,
        std::function<void()> forgetLink);
  ~Relay();  // stops
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the connection loop on a thread of its own. Once only.
  void Start();
  // Ends the loop: a live connection gets the close frame 1000 "bye" (1 s at most), request
  // threads are asked to stop and joined, then the loop. Idempotent.
  void Stop();
  // Wakes the loop if it is waiting; a kick while one is pending is dropped. A running session
  // is not ended by it.
  void Kick();
  // True from the greeting until the session ends.
  bool Connected() const { return connected_.load(); }

  // What the sessions held at most, for tests and the benchmark: request bodies and unwritten
  // answers together, the unwritten answers alone, and how often reading waited for the writer.
  struct Held {
    size_t peakBytes = 0;
    size_t peakAnswerBytes = 0;
    int readPauses = 0;
  };
  Held HeldSoFar() const { return {peakHeld_.load(), peakAnswers_.load(), readPauses_.load()}; }

  // The connection loop; returns when stop is requested. Start runs it; exposed for tests.
  void Run(std::stop_token stop);

  // The answer frame to one request frame, from the handler (or 404/400 without it). Runs in
  // the caller's thread. Exposed for tests.
  std::string serve(const proto::Header& header, std::string_view body, std::stop_token stop);

  class Session;  // one connection, from dial to end

 private:
  friend class RelayTesting;  // replaces startThread_ (relay_testing.h)

  Result<void> session(std::stop_token stop, const ConfigData& snap);
  // Waits d, or until a kick comes or stop is requested; false on a stop request.
  bool wait(std::stop_token stop, std::chrono::milliseconds d);
  // Queues one request for the request threads, which send its answer through the session;
  // false when it cannot be taken (queue full, no thread), and the caller answers 503.
  bool startRequest(std::shared_ptr<Session> session, proto::Header header, std::string body);

  std::shared_ptr<Config> cfg_;
  const std::string version_;
  RelayHandler handler_;
  std::function<void()> forgetLink_;
  Options opt_;

  std::atomic<bool> connected_{false};

  std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool kicked_ = false;  // the one pending kick

  std::atomic<size_t> peakHeld_{0};
  std::atomic<size_t> peakAnswers_{0};
  std::atomic<int> readPauses_{0};

  // Request threads outlive their session, so they are the relay's own. They are started as
  // requests need them, up to opt_.workers, and then kept until Stop.
  bool submit(std::function<void()> job);
  void work();  // one request thread's life
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::deque<std::function<void()>> jobs_;  // requests waiting for a thread to take them
  size_t idle_ = 0;                         // threads waiting for a request
  bool stopping_ = false;                   // threads end instead of waiting
  std::vector<std::jthread> workers_;       // every request thread started
  // Starts a request thread running body: a std::jthread. Throws (std::system_error) when the
  // system has no thread to give.
  std::function<std::jthread(std::function<void()> body)> startThread_ =
      [](std::function<void()> body) { return std::jthread(std::move(body)); };
  std::stop_source requestsStop_;  // asked by Stop

  std::mutex runMu_;  // guards loop_ against Start and Stop racing
  std::jthread loop_;
};

}  // namespace brevanto
