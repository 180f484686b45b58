// The only file that knows Beast's message types; see server.h for the contract.
#include "web/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/fatal.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/peer.h"
#include "web/file_response.h"
#include "web/handles.h"

namespace brevanto::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A body that sends `remain` bytes of a file from its current position, read in 64 KiB pieces
// while the socket takes them, so a large file never sits in memory.
struct FileRangeBody {
  struct value_type {
    beast::file file;
    uint64_t remain = 0;
  };

  static uint64_t size(const value_type& v) { return v.remain; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(body_.remain, buf_.size()));
      if (want == 0) {
        ec = {};
        return boost::none;
      }
      const size_t got = body_.file.read(buf_.data(), want, ec);
      if (ec) return boost::none;
      if (got == 0) {
        // The file shrank while being sent; the promised length cannot be kept.
        ec = net::error::eof;
        return boost::none;
      }
      body_.remain -= got;
      return std::make_pair(net::const_buffer(buf_.data(), got), body_.remain > 0);
    }

   private:
    value_type& body_;
    std::array<char, 65536> buf_;
  };
};

// A request body kept in a string of at most Server::kMaxBody bytes, whatever length the request
// declares: a byte beyond that ends the read with http::error::body_limit, and what was kept goes
// to the handler as a cut body.
struct CappedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, Server::kMaxBody)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        const net::const_buffer b = *it;
        const size_t room = Server::kMaxBody - body_.size();
        const size_t take = std::min(room, b.size());
        body_.append(static_cast<const char*>(b.data()), take);
        taken += take;
        if (take < b.size()) {
          ec = http::error::body_limit;
          break;
        }
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Who runs a request: this account's own callers, callers that showed the pairing cookie, and
// everyone else.
enum class Lane { Own, Paired, Other };

// The handler threads: `shared` threads take every request in arrival order, but only
// `otherLimit` of them at a time run other ones; `own` threads take only this account's requests.
// Each lane's queue holds at most maxQueued requests.
class Workers {
 public:
  Workers(int shared, int own, int otherLimit, size_t maxQueued)
      : otherLimit_(std::max(1, otherLimit)), maxQueued_(maxQueued) {
    for (int i = 0; i < std::max(1, shared); ++i) {
      threads_.emplace_back([this] { run(false); });
    }
    for (int i = 0; i < own; ++i) {
      threads_.emplace_back([this] { run(true); });
    }
  }
  ~Workers() {
    Stop();
    Join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False, and job untouched, when the lane's queue is full or the workers were stopped.
  bool Post(Lane lane, std::function<void()>& job) {
    {
      std::lock_guard lock(mu_);
      auto& q = queues_[static_cast<size_t>(lane)];
      if (stopped_ || q.size() >= maxQueued_) return false;
      q.push_back({nextSeq_++, std::move(job)});
    }
    // Own and shared threads wait on one condition, so every waiter must look.
    ready_.notify_all();
    return true;
  }

  // Drops the jobs not yet started; the running ones finish.
  void Stop() {
    std::array<std::deque<Job>, 3> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queues_);
    }
    ready_.notify_all();
    // The jobs hold their connections; those are released here, outside the lock.
  }

  void Join() { threads_.clear(); }

 private:
  struct Job {
    uint64_t seq;
    std::function<void()> fn;
  };

  void run(bool own) {
    GuardThread("http worker", [&] {
      while (true) {
        Job job;
        bool other = false;
        {
          std::unique_lock lock(mu_);
          ready_.wait(lock, [&] { return stopped_ || pick(own, nullptr); });
          if (stopped_) return;
          pick(own, &job, &other);
          if (other) ++otherRunning_;
        }
        job.fn();
        job.fn = nullptr;  // releases the connection before the next wait
        if (other) {
          {
            std::lock_guard lock(mu_);
            --otherRunning_;
          }
          ready_.notify_all();
        }
      }
    });
  }

  // Whether this thread has a job to take (under mu_); with `out`, takes it.
  bool pick(bool own, Job* out, bool* other = nullptr) {
    auto& ownQ = queues_[static_cast<size_t>(Lane::Own)];
    auto& pairedQ = queues_[static_cast<size_t>(Lane::Paired)];
    auto& otherQ = queues_[static_cast<size_t>(Lane::Other)];
    std::deque<Job>* from = nullptr;
    const auto consider = [&](std::deque<Job>& q) {
      if (!q.empty() && (from == nullptr || q.front().seq < from->front().seq)) from = &q;
    };
    consider(ownQ);
    if (!own) {
      consider(pairedQ);
      if (otherRunning_ < otherLimit_) consider(otherQ);
    }
    if (from == nullptr) return false;
    if (out != nullptr) {
      *out = std::move(from->front());
      from->pop_front();
      if (other != nullptr) *other = from == &otherQ;
    }
    return true;
  }

  const int otherLimit_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::array<std::deque<Job>, 3> queues_;
  int otherRunning_ = 0;
  uint64_t nextSeq_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

// A handler's answer made ready for the wire on a worker thread: file opened, range chosen.
struct Prepared {
  Response resp;
  bool hasFile = false;
  beast::file file;
  uint64_t fileLength = 0;
  uint64_t headLength = 0;  // Content-Length of an answer to HEAD
};

bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string clean(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';  // a value must never start a header of its own
  }
  return out;
}

Prepared prepare(const Request& req, Response resp) {
  Prepared p;
  if (!resp.file) {
    p.headLength = resp.body.size();
    p.resp = std::move(resp);
    return p;
  }
  beast::error_code ec;
  // Answers serve the user's own files by path: a link or a pipe put in a file's place must
  // neither lead elsewhere nor hold a worker for ever, and what is checked is what is sent.
  auto opened = platform::ReadOnlyFile::Open(*resp.file);
  if (!opened) {
    p.resp = FileOpenFailed(std::move(resp), opened.error().code == Errc::NotFound ? 404 : 500);
    p.headLength = p.resp.body.size();
    return p;
  }
  const uint64_t size = opened->Info().size;
  const std::chrono::system_clock::time_point mtime{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(opened->Info().mtimeNs))};
  AdoptFile(p.file, std::move(*opened));
  ByteRange range;
  p.resp = PlanFileResponse(req, std::move(resp), size, mtime, range);
  if (p.resp.file && !bodyless(p.resp.status)) {
    p.headLength = range.length;
    if (req.method != "HEAD" && range.length > 0) {
      p.file.seek(range.offset, ec);
      if (ec) {
        p.resp = FileOpenFailed(std::move(p.resp), 500);
        p.headLength = p.resp.body.size();
        return p;
      }
      p.hasFile = true;
      p.fileLength = range.length;
    }
  } else {
    p.headLength = p.resp.body.size();
  }
  p.resp.file.reset();
  return p;
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::interrupted || ec == net::error::try_again ||
         ec == beast::errc::protocol_error || ec == beast::errc::too_many_files_open_in_system;
}

class Session;

// The read buffer of a connection: a request's headers and a little more.
constexpr size_t kReadBuffer = Server::kMaxHeader + 4096;
// How long, and how much, is read and dropped after the last answer on a connection.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1 << 20;
// The least time between two accepts when the first only turned a connection away or closed
// another to make room: at most 2,000 such a second.
constexpr std::chrono::microseconds kChurnPace{500};

// What admission reads of a connection without taking hold of it.
struct ConnState {
  // Waiting for a request (its headers may have begun), or lingering after the last answer:
  // closing it loses nothing but that wait.
  std::atomic<bool> idle{true};
  std::atomic<bool> paired{false};  // a request on it showed the pairing cookie
};

// Who is at the other end of a connection, as far as admission is concerned.
struct Caller {
  std::string group;  // what the caps count: an account of this computer, or an address block
  std::string ip;     // the far end's address
  bool own = false;   // a program of this account on this computer
  bool otherAccount = false;  // a program of another account on this computer
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {}

  // One open connection as admission sees it.
  struct Slot {
    std::weak_ptr<Session> session;
    std::shared_ptr<const ConnState> state;
    std::string group;
    bool trusted = false;  // this account or a phone: may use the reserved room
    bool counted = true;   // false once closed to make room, while it winds down
  };

  Handler handler;
  Options options;
  std::atomic<bool> stopping{false};
  int port = 0;

  std::mutex mu;  // guards the members down to phoneAddresses
  std::condition_variable sessionsGone;
  std::map<uint64_t, Slot> sessions;               // by id, so the oldest comes first
  std::map<std::string, size_t> perGroup;          // counted connections by Caller::group
  size_t counted = 0;                              // connections counted against maxConnections
  size_t strangers = 0;                            // of those, the ones not trusted
  std::map<std::string, uint64_t> phoneAddresses;  // addresses that showed the cookie, by when
  uint64_t nextID = 0;

  // Destroyed in reverse order: the workers before the io_context, whose destruction may still
  // release sessions that use the members above.
  net::io_context ioc{2};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer retryTimer{acceptor.get_executor()};
  std::chrono::milliseconds retryDelay{0};
  std::chrono::milliseconds fullDelay{0};
  // Handlers run here; stopping drops the jobs not yet started, and joining waits for the ones
  // already running.
  std::unique_ptr<Workers> workers;
  std::vector<std::jthread> ioThreads;
  bool started = false;
  bool shutDown = false;

  void Accept();
  void AcceptLater(std::chrono::steady_clock::duration delay);
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  // Makes room for a connection of `caller` and counts it; false when there is none. Sessions
  // closed to make room are added to `evicted`. Under mu.
  bool Admit(const Caller& caller, bool trusted, std::vector<std::shared_ptr<Session>>& evicted,
             bool& full);
  void Uncount(Slot& slot);
  // A request on connection id showed the pairing cookie: the connection and, for a while, its
  // address count as a phone's.
  void MarkPaired(uint64_t id, const std::string& ip);
  Result<void> Shutdown(std::chrono::milliseconds deadline);
};

namespace {

// Who calls, from the kernel's word on the socket's far end: an account of this computer when
// that end is here (on loopback or on one of this computer's own addresses), else the address.
// When the system cannot say, a loopback caller counts as someone else, never as this account.
Caller identify(tcp::socket& socket, const tcp::endpoint& remote) {
  Caller c;
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
  c.ip = addr.to_string();
  if (const auto owner = PeerOwner(socket)) {
    c.own = *owner == platform::ThisUser();
    c.otherAccount = !c.own;
    c.group = "account " + owner->Text();
    return c;
  }
  if (addr.is_loopback()) {
    c.group = "loopback";
  } else if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    c.group =
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  } else {
    auto b = addr.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    c.group = net::ip::address_v6(b).to_string() + "/64";
  }
  return c;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server::Impl& server, uint64_t id, const tcp::endpoint& remote,
          const Caller& caller)
      : stream_(std::move(socket)),
        server_(server),
        id_(id),
        ip_(caller.ip),
        fromThisUser_(caller.own),
        fromOtherAccount_(caller.otherAccount) {
    const std::string host = remote.address().to_string();
    remote_ =
        (remote.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
    // A chunk whose extensions alone are longer than any client sends is refused before more of
    // it is read; the size line as a whole is bounded by the read buffer.
    onChunkHeader_ = [](uint64_t, std::string_view extensions, beast::error_code& ec) {
      if (extensions.size() > Server::kMaxChunkExtension) ec = http::error::bad_chunk_extension;
    };
  }

  ~Session() {
    {
      std::lock_guard lock(server_.mu);
      if (auto it = server_.sessions.find(id_); it != server_.sessions.end()) {
        server_.Uncount(it->second);
        server_.sessions.erase(it);
      }
    }
    server_.sessionsGone.notify_all();
  }

  std::shared_ptr<const ConnState> State() const { return state_; }

  // Closed to make room for another caller.
  void Evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // On shutdown: a connection waiting for a request that has not begun is closed now; one busy
  // with a request closes after its answer.
  void OnShutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if ((self->waitingForHeader_ && !self->parser_->got_some() && self->buffer_.size() == 0) ||
          self->lingering_) {
        self->stream_.close();
      }
    });
  }

  // Closes the connection whatever it is doing; the future is ready once it is closed.
  std::future<void> ForceClose() {
    auto closed = std::make_shared<std::promise<void>>();
    net::post(stream_.get_executor(), [self = shared_from_this(), closed] {
      self->stream_.close();
      closed->set_value();
    });
    return closed->get_future();
  }

 private:
  void readHeader() {
    if (server_.stopping) return finish();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(Server::kMaxHeader));
    // CappedBody cuts the body at kMaxBody, so no declared length is refused for its size.
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(onChunkHeader_);
    waitingForHeader_ = true;
    state_->idle = true;
    stream_.expires_after(server_.options.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    waitingForHeader_ = false;
    state_->idle = false;
    stream_.expires_never();
    if (ec) return onReadError(ec);
    const auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    if (!buildRequest()) return writeError(400, "Bad Request");
    // Who may call is known from the headers alone: a caller who may not gets the refusal before
    // a byte of the body is read.
    Admitted admitted;
    if (server_.options.admit) {
      try {
        admitted = server_.options.admit(req_);
      } catch (const std::exception& e) {
        Log("http: {} {}: {}", req_.method, req_.path, e.what());
        admitted.refusal = PlainText(500, "500 Internal Server Error");
      }
      if (admitted.refusal) {
        keepAlive_ = false;  // the body, if any, is left unread on the connection
        return write(prepare(req_, std::move(*admitted.refusal)));
      }
    }
    if (admitted.paired && !state_->paired) {
      state_->paired = true;
      server_.MarkPaired(id_, ip_);
    }
    requestPaired_ = admitted.paired;
    if (parser_->is_done()) return dispatch();
    // A body the route would never read is not read at all; it stays on the connection, which
    // therefore closes after the answer.
    if (head_ || msg.method() == http::verb::get || !admitted.takesBody) {
      keepAlive_ = false;
      return dispatch(false);
    }
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     msg.version());
      stream_.expires_after(server_.options.writeIdleTimeout);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          self->stream_.expires_never();
                          if (wec) return self->finish();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // One deadline for the whole body. Reading stops once kMaxBody bytes are in: no handler reads
  // further than that, the request is answered with what was read, and the connection closes
  // after the answer, since the rest of the body is still on it.
  void readBody() {
    stream_.expires_after(server_.options.bodyTimeout);
    readBodySome();
  }

  void readBodySome() {
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (!ec && !self->parser_->is_done()) return self->readBodySome();
                            self->stream_.expires_never();
                            if (ec == http::error::body_limit) {
                              // Cut at kMaxBody: answered with what was kept, and the rest of
                              // the body, still on the connection, is never read.
                              self->keepAlive_ = false;
                              return self->dispatch();
                            }
                            if (ec) return self->onReadError(ec);
                            self->dispatch();
                          });
  }

  void onReadError(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return writeError(431, "Request Header Fields Too Large");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::eof || ec == http::error::partial_message) {
      return finish();
    }
    writeError(400, "Bad Request");
  }

  // The request line and headers as a Request; false when the target cannot be one.
  bool buildRequest() {
    const auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    if (!SetTarget(req_, msg.target())) return false;
    req_.remoteAddr = remote_;
    req_.fromThisUser = fromThisUser_;
    req_.fromOtherAccount = fromOtherAccount_;
    for (const auto& f : msg) {
      req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    return true;
  }

  void dispatch(bool withBody = true) {
    Request req = std::move(req_);
    if (withBody) req.body = std::move(parser_->get().body());
    // A stop source of this request's own, which the watch below triggers when the caller hangs
    // up while the handler runs, so a handler waiting on someone else can give up.
    auto caller = std::make_shared<std::stop_source>();
    req.stop = caller->get_token();
    const Lane lane = fromThisUser_ ? Lane::Own : requestPaired_ ? Lane::Paired : Lane::Other;
    std::function<void()> job = [self = shared_from_this(), req = std::move(req)] {
      self->answer(req);
    };
    // A bounded backlog: when every worker is busy and enough requests already wait, a new one
    // is turned away at once instead of piling up without limit.
    if (!server_.workers->Post(lane, job)) {
      keepAlive_ = false;
      Prepared p;
      p.resp = PlainText(503, "Service Unavailable");
      p.resp.headers.Set("Retry-After", "1");
      p.headLength = p.resp.body.size();
      return write(std::move(p));
    }
    caller_ = std::move(caller);
    watchCaller(caller_);
  }

  // Waits for the connection to become readable while the request is answered: the end of the
  // stream or an error means the caller is gone; bytes mean its next request is on the way, and
  // it is left alone from then on (they stay in the socket for the next read).
  void watchCaller(const std::shared_ptr<std::stop_source>& caller) {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), caller](beast::error_code ec) {
          if (ec || caller != self->caller_) return;
          auto& sock = self->stream_.socket();
          beast::error_code pec;
          sock.non_blocking(true, pec);
          char byte = 0;
          sock.receive(net::buffer(&byte, 1), tcp::socket::message_peek, pec);
          if (pec == net::error::would_block || pec == net::error::try_again) {
            self->watchCaller(caller);
          } else if (pec) {
            caller->request_stop();
          }
        });
  }

  void answer(const Request& req) {
    {
      Response resp;
      try {
        resp = server_.handler(req);
      } catch (const std::exception& e) {
        Log("http: {} {}: {}", req.method, req.path, e.what());
        resp = PlainText(500, "500 Internal Server Error");
      } catch (...) {
        Log("http: {} {}: unknown exception", req.method, req.path);
        resp = PlainText(500, "500 Internal Server Error");
      }
      auto prepared = std::make_shared<Prepared>(prepare(req, std::move(resp)));
      net::post(stream_.get_executor(),
                [self = shared_from_this(), prepared] { self->write(std::move(*prepared)); });
    }
  }

  template <class Message>
  void fillHeader(Message& res, const Response& resp) {
    for (const auto& [k, v] : resp.headers.All()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
          beast::iequals(k, "Transfer-Encoding")) {
        continue;
      }
      res.insert(clean(k), clean(v));
    }
    if (res.find(http::field::date) == res.end()) {
      res.set(http::field::date, HTTPDate(std::chrono::system_clock::now()));
    }
    close_ = !keepAlive_ || server_.stopping;
    res.keep_alive(!close_);
  }

  void write(Prepared p) {
    caller_.reset();  // answered: a hang-up from now on stops nothing
    if (p.hasFile) {
      auto res = std::make_shared<http::response<FileRangeBody>>();
      res->version(version_);
      res->result(static_cast<unsigned>(p.resp.status));
      fillHeader(*res, p.resp);
      res->body().file = std::move(p.file);
      res->body().remain = p.fileLength;
      res->content_length(p.fileLength);
      return send(std::move(res));
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(p.resp.status));
    fillHeader(*res, p.resp);
    if (!bodyless(p.resp.status)) {
      if (head_) {
        res->content_length(p.headLength);
      } else {
        res->body() = std::move(p.resp.body);
        res->content_length(res->body().size());
      }
    }
    send(std::move(res));
  }

  // Writes in pieces, each with its own deadline: a large file may take long on a slow phone,
  // but a reader that stops taking bytes is cut off.
  template <class Body>
  void send(std::shared_ptr<http::response<Body>> res) {
    auto sr = std::make_shared<http::response_serializer<Body>>(*res);
    sendSome(std::move(res), std::move(sr));
  }

  template <class Body>
  void sendSome(std::shared_ptr<http::response<Body>> res,
                std::shared_ptr<http::response_serializer<Body>> sr) {
    stream_.expires_after(server_.options.writeIdleTimeout);
    auto& serializer = *sr;
    http::async_write_some(stream_, serializer,
                           [self = shared_from_this(), res = std::move(res), sr = std::move(sr)](
                               beast::error_code ec, size_t) mutable {
                             if (!ec && !sr->is_done())
                               return self->sendSome(std::move(res), std::move(sr));
                             self->stream_.expires_never();
                             self->afterWrite(ec);
                           });
  }

  void writeError(int status, std::string_view text) {
    keepAlive_ = false;
    Prepared p;
    p.resp = PlainText(status, text);
    p.headLength = p.resp.body.size();
    write(std::move(p));
  }

  void afterWrite(const beast::error_code& ec) {
    if (ec) return finish();
    if (close_) return linger();
    readHeader();
  }

  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // After the last answer on a connection whose request may still be arriving (a refused or cut
  // body, one never read): closing at once with unread bytes would reset the connection, and the
  // client could lose the answer before reading it. So the sending side is shut, and what still
  // comes is read and dropped for a short while, then the connection closes.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || server_.stopping) return stream_.close();
    lingering_ = true;
    state_->idle = true;  // nothing is lost by closing it now
    scratch_ = std::make_unique<std::array<char, 4096>>();
    stream_.expires_after(kLingerTime);
    lingerSome();
  }

  void lingerSome() {
    stream_.async_read_some(net::buffer(*scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) {
                                self->stream_.expires_never();
                                return self->stream_.close();
                              }
                              self->lingerSome();
                            });
  }

  beast::tcp_stream stream_;
  // Holds the headers of a request, a chunk's size line or the start of the next request, and
  // never more: a line that does not end within it is refused.
  beast::flat_buffer buffer_{kReadBuffer};
  std::optional<http::request_parser<CappedBody>> parser_;
  std::function<void(uint64_t, std::string_view, beast::error_code&)> onChunkHeader_;
  Server::Impl& server_;
  const uint64_t id_;
  const std::string ip_;
  std::string remote_;
  Request req_;  // the request being read: line and headers, until dispatch adds the body
  const bool fromThisUser_;
  const bool fromOtherAccount_;
  const std::shared_ptr<ConnState> state_ = std::make_shared<ConnState>();
  bool requestPaired_ = false;
  bool lingering_ = false;
  size_t lingered_ = 0;
  std::unique_ptr<std::array<char, 4096>> scratch_;
  std::shared_ptr<std::stop_source> caller_;  // the request being answered; touched on the strand
  bool waitingForHeader_ = false;
  bool keepAlive_ = false;
  bool close_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::AcceptLater(std::chrono::steady_clock::duration delay) {
  retryTimer.expires_after(delay);
  retryTimer.async_wait([this](beast::error_code tec) {
    if (!tec && !stopping) Accept();
  });
}

void Server::Impl::Uncount(Slot& slot) {
  if (!slot.counted) return;
  slot.counted = false;
  --counted;
  if (!slot.trusted) --strangers;
  if (auto it = perGroup.find(slot.group); it != perGroup.end() && --it->second == 0) {
    perGroup.erase(it);
  }
}

bool Server::Impl::Admit(const Caller& caller, bool trusted,
                         std::vector<std::shared_ptr<Session>>& evicted, bool& full) {
  // Closes the oldest idle connection that showed no pairing cookie among those `which` picks.
  const auto evict = [&](auto which) {
    for (auto& [id, slot] : sessions) {
      if (!slot.counted || !which(slot) || !slot.state->idle || slot.state->paired) continue;
      // Taken hold of only once chosen: a session released under mu would take mu again.
      auto s = slot.session.lock();
      if (!s) continue;
      Uncount(slot);
      evicted.push_back(std::move(s));
      return true;
    }
    return false;
  };
  const auto sameCaller = [&](const Slot& s) { return s.group == caller.group; };
  const auto stranger = [](const Slot& s) { return !s.trusted; };
  const auto anyone = [](const Slot&) { return true; };

  // One caller may hold only so many connections, so one host with many addresses, or one
  // account with many loopback addresses, cannot take the room of the others.
  if (auto it = perGroup.find(caller.group);
      it != perGroup.end() && it->second >= options.maxPerCaller && !evict(sameCaller)) {
    return false;
  }
  // Strangers share what the reserve leaves over; this account and known phones may use it too.
  const size_t strangerRoom =
      options.maxConnections - std::min(options.reserved, options.maxConnections);
  if (!trusted && strangers >= strangerRoom && !evict(stranger)) return false;
  if (counted >= options.maxConnections && !evict(stranger) && !(trusted && evict(anyone))) {
    full = true;
    return false;
  }
  ++counted;
  if (!trusted) ++strangers;
  ++perGroup[caller.group];
  return true;
}

void Server::Impl::MarkPaired(uint64_t id, const std::string& ip) {
  std::lock_guard lock(mu);
  // The phone's next connections are trusted from the start; only the most recent few
  // addresses are kept.
  constexpr size_t kKnownPhones = 64;
  phoneAddresses[ip] = nextID;
  if (phoneAddresses.size() > kKnownPhones) {
    auto oldest =
        std::min_element(phoneAddresses.begin(), phoneAddresses.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    phoneAddresses.erase(oldest);
  }
  if (auto it = sessions.find(id);
      it != sessions.end() && it->second.counted && !it->second.trusted) {
    it->second.trusted = true;
    --strangers;
  }
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping || ec == net::error::operation_aborted) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      // Out of descriptors or memory: wait a little and try again, as the condition is usually
      // brief, instead of spinning or giving up.
      retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)),
                            std::chrono::milliseconds(1000));
      return AcceptLater(retryDelay);
    }
    if (options.onServeError)
      options.onServeError(Error{Errc::Internal, "accept: " + ec.message()});
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  beast::error_code rec;
  const auto remote = socket.remote_endpoint(rec);
  if (rec) {
    socket.close(rec);
    return Accept();
  }
  const Caller caller = identify(socket, remote);
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<Session>> evicted;
  bool full = false;
  {
    std::lock_guard lock(mu);
    const bool trusted = caller.own || phoneAddresses.contains(caller.ip);
    if (Admit(caller, trusted, evicted, full)) {
      const uint64_t id = nextID++;
      session = std::make_shared<Session>(std::move(socket), *this, id, remote, caller);
      sessions[id] = Slot{session, session->State(), caller.group, trusted};
    }
  }
  // A connection turned away, or one that cost another its place, is what a caller that opens
  // connections in a loop makes; pacing those keeps it from making the server spin.
  const bool churn = !session || !evicted.empty();
  for (auto& s : evicted) s->Evict();
  evicted.clear();  // a session may be released here; its destructor takes mu
  if (!session) {
    beast::error_code ignored;
    // NOLINTNEXTLINE(bugprone-use-after-move): only a session that was made took the socket
    socket.close(ignored);
  } else {
    session->Start();
  }
  if (full) {
    // Every connection is busy or a phone's: taking more from the queue would only mean
    // closing them again, so wait a little (longer while it lasts) before the next accept.
    fullDelay = std::min(std::max(fullDelay * 2, std::chrono::milliseconds(20)),
                         std::chrono::milliseconds(500));
    return AcceptLater(fullDelay);
  }
  fullDelay = std::chrono::milliseconds(0);
  if (churn) return AcceptLater(kChurnPace);
  Accept();
}

Result<void> Server::Impl::Shutdown(std::chrono::milliseconds deadline) {
  if (shutDown) return {};
  shutDown = true;
  const auto until = std::chrono::steady_clock::now() + deadline;
  stopping = true;
  // The port must be free when this returns, so a new copy can bind it at once.
  auto closeAcceptor = [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retryTimer.cancel();
  };
  if (started) {
    std::promise<void> closed;
    net::post(acceptor.get_executor(), [&] {
      closeAcceptor();
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    closeAcceptor();
  }

  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [id, slot] : sessions) {
      if (auto s = slot.session.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->OnShutdown();
  live.clear();

  bool clean = false;
  {
    std::unique_lock lock(mu);
    clean = sessionsGone.wait_until(lock, until, [this] { return sessions.empty(); });
    if (!clean) {
      for (auto& [id, slot] : sessions) {
        if (auto s = slot.session.lock()) live.push_back(std::move(s));
      }
    }
  }
  std::vector<std::future<void>> closing;
  for (auto& s : live) closing.push_back(s->ForceClose());
  live.clear();
  for (auto& f : closing) f.wait_for(std::chrono::seconds(1));

  work.reset();
  ioc.stop();
  ioThreads.clear();  // joins
  if (workers) {
    workers->Stop();
    workers->Join();
  }
  if (!clean) return Fail("shutdown: connections still open at the deadline were closed");
  return {};
}

Server::Server(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  // With no time left every open connection is closed at once, which is what the result would
  // report. Stopping threads can throw only on a broken system; a destructor must not pass it on.
  try {
    (void)impl_->Shutdown(std::chrono::milliseconds(0));
  } catch (const std::exception& e) {
    Log("http: shutdown: {}", e.what());
  }
}

Result<void> Server::Start(platform::Listener listener) {
  if (impl_->started) return Fail("http: server already started");
  beast::error_code ec;
  impl_->port = listener.Port();
  if (auto taken = AdoptListener(impl_->acceptor, std::move(listener)); !taken) {
    return Fail("http: take over listener: " + taken.error().text);
  }
  if (const auto ep = impl_->acceptor.local_endpoint(ec); !ec) impl_->port = ep.port();
  impl_->started = true;
  const Options& o = impl_->options;
  impl_->workers = std::make_unique<Workers>(o.workers, o.localWorkers,
                                             o.workers - std::max(0, o.phoneWorkers), o.maxQueued);
  impl_->Accept();
  for (int i = 0; i < 2; ++i) {
    impl_->ioThreads.emplace_back([this] { GuardThread("http", [this] { impl_->ioc.run(); }); });
  }
  return {};
}

Result<void> Server::Shutdown(std::chrono::milliseconds deadline) {
  return impl_->Shutdown(deadline);
}

int Server::Port() const { return impl_->port; }

}  // namespace brevanto::web
