// The cloud service's side of the relay tunnel, for FakeCloudService: it takes over the
// WebSocket connections the agent opens to "/api/v1/relay", records each session's first
// message (the greeting), sends "req" frames and collects the "res" frames that answer them, and
// can misbehave: ping, drop the connection, stall (stop reading, so no pong goes back), read
// slowly (pause and resume), and send malformed frames, text messages or anything else as raw
// messages. The frames are read and
// written here by hand, independently of the program's own encoder.
//
// The latest session that has greeted is the current one: requests and raw messages go to it.
// All methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brevanto::testkit {

struct RelayAnswer {
  int status = 0;                              // "s"; 0 when the frame has none
  std::map<std::string, std::string> headers;  // "h"
  std::string body;
};

// The code and reason of a close frame.
struct RelayClose {
  int code = 0;
  std::string reason;
};

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // The I/O context the sessions run on, run by the fake's own thread until Stop. A socket that
  // Adopt takes must belong to it from the start: Windows ties a socket to one completion port
  // for life, and Wine cannot even hand one back from Asio (release fails there).
  boost::asio::io_context& Context();
  // Takes over a connected socket whose upgrade request has been read: accepts the WebSocket
  // with that request.
  void Adopt(boost::asio::ip::tcp::socket s, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers);

  // A session has greeted and is still open.
  bool Connected() const;
  // Sessions that have greeted so far.
  int Sessions() const;
  // Waits until `count` sessions have greeted.
  bool WaitSessions(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until `count` sessions have ended (as far as the fake reads).
  bool WaitEnded(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The first message of every session, in order, as raw bytes.
  std::vector<std::string> Greetings() const;
  // The close frame the agent sent in the session that ended last, if any.
  std::optional<RelayClose> LastClose() const;

  // Sends a "req" frame to the current session; its id, or nothing without a session.
  std::optional<uint64_t> Send(const std::string& method, const std::string& target,
                               const std::map<std::string, std::string>& headers = {},
                               const std::string& body = {});
  // Waits for the answer to request `id`.
  std::optional<RelayAnswer> WaitAnswer(uint64_t id,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The ids of the answers, in the order they arrived.
  std::vector<uint64_t> AnswerOrder() const;
  // Send and WaitAnswer together; nothing when no agent is connected or the answer is late.
  std::optional<RelayAnswer> Forward(const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& body, std::chrono::milliseconds timeout);

  // Sends one message as it is; false without a session.
  bool SendRaw(std::string bytes, bool binary = true);
  // Sends a ping; false without a session.
  bool Ping();
  // Pings the agent sent, pongs it answered.
  int PingsReceived() const;
  int PongsReceived() const;
  // Closes the current session's socket without a close frame.
  void Drop();
  // Stops reading the current session: no pong, no answer, no close goes back any more.
  void Stall();
  // A slow reader: the current session reads no message after the one under way until
  // ResumeReading, so the agent's answers back up in the socket and then in the agent.
  void PauseReading();
  void ResumeReading();

  // Ends every session; the destructor does this too.
  void Stop();

  class Session;

 private:
  std::shared_ptr<Session> current() const;
  void greeted(const std::shared_ptr<Session>& s, std::string first);
  void received(const std::string& message);
  void ended(std::optional<RelayClose> close);

  struct IO;
  std::unique_ptr<IO> io_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Session>> sessions_;  // every session accepted
  std::shared_ptr<Session> current_;
  std::vector<std::string> greetings_;
  int ended_ = 0;
  std::optional<RelayClose> lastClose_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, RelayAnswer> answers_;
  std::map<uint64_t, std::shared_ptr<std::condition_variable>> waiters_;  // callers of WaitAnswer
  std::vector<uint64_t> order_;
  int pings_ = 0;
  int pongs_ = 0;
};

}  // namespace brevanto::testkit
