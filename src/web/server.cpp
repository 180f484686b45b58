// The only file that knows Beast's message types; see server.h for the contract.
#include "web/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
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
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/fatal.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/peer.h"
#include "web/file_response.h"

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
  p.file.native_handle(opened->Release());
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

}  // namespace

struct Server::Impl {
  Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  Options options;
  std::atomic<bool> stopping{false};
  int port = 0;
  // Requests handed to the workers and not yet started.
  std::atomic<size_t> queued{0};

  std::mutex mu;  // guards sessions and perAddress
  std::condition_variable sessionsGone;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;
  std::map<std::string, size_t> perAddress;  // open connections by remote IP
  uint64_t nextID = 0;

  // Destroyed in reverse order: the pool before the io_context, whose destruction may still
  // release sessions that use the members above.
  net::io_context ioc{2};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer retryTimer{acceptor.get_executor()};
  std::chrono::milliseconds retryDelay{0};
  // Handlers run here; stopping drops the jobs not yet started, and joining waits for the ones
  // already running.
  std::unique_ptr<net::thread_pool> pool;
  std::vector<std::jthread> ioThreads;
  bool started = false;
  bool shutDown = false;

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  Result<void> shutdown(std::chrono::milliseconds deadline);
};

namespace {

// Whether a loopback connection comes from a program of this user. Asked once per connection;
// when the system cannot say, the caller is treated as someone else.
bool fromThisUser(tcp::socket& socket, const tcp::endpoint& remote) {
  const auto addr = remote.address();
  const bool loopback = addr.is_loopback() || (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
                                               addr.to_v6().to_v4().is_loopback());
  if (!loopback) return false;
  const auto owner = platform::PeerOwner(socket.native_handle());
  return owner && *owner == platform::ThisUser();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server::Impl& server, uint64_t id, std::string address)
      : stream_(std::move(socket)), server_(server), id_(id), address_(std::move(address)) {
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      const std::string host = ep.address().to_string();
      remote_ = (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
      fromThisUser_ = fromThisUser(stream_.socket(), ep);
    }
  }

  ~Session() {
    {
      std::lock_guard lock(server_.mu);
      server_.sessions.erase(id_);
      if (auto it = server_.perAddress.find(address_);
          it != server_.perAddress.end() && --it->second == 0) {
        server_.perAddress.erase(it);
      }
    }
    server_.sessionsGone.notify_all();
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // On shutdown: a connection waiting for a request that has not begun is closed now; one busy
  // with a request closes after its answer.
  void OnShutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waitingForHeader_ && !self->parser_->got_some() && self->buffer_.size() == 0) {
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
    // The body is read piece by piece and cut at kMaxBody by readBody, so no length is refused.
    parser_->body_limit(boost::none);
    waitingForHeader_ = true;
    stream_.expires_after(server_.options.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    waitingForHeader_ = false;
    stream_.expires_never();
    if (ec) return onReadError(ec);
    const auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    if (!buildRequest()) return writeError(400, "Bad Request");
    // Who may call is known from the headers alone: a caller who may not gets the refusal before
    // a byte of the body is read.
    if (server_.options.admit) {
      std::optional<Response> refused;
      try {
        refused = server_.options.admit(req_);
      } catch (const std::exception& e) {
        Log("http: {} {}: {}", req_.method, req_.path, e.what());
        refused = PlainText(500, "500 Internal Server Error");
      }
      if (refused) {
        keepAlive_ = false;  // the body, if any, is left unread on the connection
        return write(prepare(req_, std::move(*refused)));
      }
    }
    if (!parser_->is_done() && beast::iequals(msg[http::field::expect], "100-continue")) {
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
    if (parser_->is_done()) return dispatch();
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
                            if (ec) {
                              self->stream_.expires_never();
                              return self->onReadError(ec);
                            }
                            if (self->parser_->is_done()) {
                              self->stream_.expires_never();
                              return self->dispatch();
                            }
                            if (self->parser_->get().body().size() >= Server::kMaxBody) {
                              self->stream_.expires_never();
                              self->keepAlive_ = false;
                              return self->dispatch();
                            }
                            self->readBodySome();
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
    for (const auto& f : msg) {
      req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    return true;
  }

  void dispatch() {
    Request req = std::move(req_);
    req.body = std::move(parser_->get().body());
    if (req.body.size() > Server::kMaxBody) req.body.resize(Server::kMaxBody);
    // A bounded backlog: when every worker is busy and enough requests already wait, a new one
    // is turned away at once instead of piling up without limit.
    if (server_.queued.load() >= server_.options.maxQueued) {
      keepAlive_ = false;
      Prepared p;
      p.resp = PlainText(503, "Service Unavailable");
      p.resp.headers.Set("Retry-After", "1");
      p.headLength = p.resp.body.size();
      return write(std::move(p));
    }
    ++server_.queued;
    // A stop source of this request's own, which the watch below triggers when the caller hangs
    // up while the handler runs, so a handler waiting on someone else can give up.
    caller_ = std::make_shared<std::stop_source>();
    req.stop = caller_->get_token();
    net::post(*server_.pool, [self = shared_from_this(), req = std::move(req)] {
      --self->server_.queued;
      GuardThread("http worker", [&] { self->answer(req); });
    });
    watchCaller(caller_);
  }

  // Waits for the connection to become readable while the request is answered: the end of the
  // stream or an error means the caller is gone; bytes mean its next request is on the way, and
  // it is left alone from then on (they stay in the socket for the next read).
  void watchCaller(std::shared_ptr<std::stop_source> caller) {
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
    if (ec || close_) return finish();
    readHeader();
  }

  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl& server_;
  const uint64_t id_;
  const std::string address_;  // the remote IP, as counted in perAddress
  std::string remote_;
  Request req_;  // the request being read: line and headers, until dispatch adds the body
  bool fromThisUser_ = false;
  std::shared_ptr<std::stop_source> caller_;  // the request being answered; touched on the strand
  bool waitingForHeader_ = false;
  bool keepAlive_ = false;
  bool close_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping || ec == net::error::operation_aborted) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      // Out of descriptors or memory: wait a little and try again, as the condition is usually
      // brief, instead of spinning or giving up.
      retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)),
                            std::chrono::milliseconds(1000));
      retryTimer.expires_after(retryDelay);
      retryTimer.async_wait([this](beast::error_code tec) {
        if (!tec && !stopping) accept();
      });
      return;
    }
    if (options.onServeError)
      options.onServeError(Error{Errc::Internal, "accept: " + ec.message()});
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  beast::error_code rec;
  const auto remote = socket.remote_endpoint(rec);
  const std::string address = rec ? std::string() : remote.address().to_string();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    // Caps on open connections, overall and per address, so that one caller holding many
    // connections open cannot use up the descriptors and shut everyone else out.
    size_t& fromAddress = perAddress[address];
    if (sessions.size() >= options.maxConnections || fromAddress >= options.maxPerAddress) {
      if (fromAddress == 0) perAddress.erase(address);
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      ++fromAddress;
      const uint64_t id = nextID++;
      session = std::make_shared<Session>(std::move(socket), *this, id, address);
      sessions[id] = session;
    }
  }
  if (session) session->Start();
  accept();
}

Result<void> Server::Impl::shutdown(std::chrono::milliseconds deadline) {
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
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->OnShutdown();
  live.clear();

  bool clean = false;
  {
    std::unique_lock lock(mu);
    clean = sessionsGone.wait_until(lock, until, [this] { return sessions.empty(); });
    if (!clean) {
      for (auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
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
  if (pool) {
    pool->stop();
    pool->join();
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
    (void)impl_->shutdown(std::chrono::milliseconds(0));
  } catch (const std::exception& e) {
    Log("http: shutdown: {}", e.what());
  }
}

Result<void> Server::Start(platform::Listener listener) {
  if (impl_->started) return Fail("http: server already started");
  beast::error_code ec;
  impl_->acceptor.assign(tcp::v4(), listener.Fd(), ec);
  if (ec) return Fail("http: take over listener: " + ec.message());
  listener.Release();
  impl_->port = listener.Port();
  if (const auto ep = impl_->acceptor.local_endpoint(ec); !ec) impl_->port = ep.port();
  impl_->started = true;
  impl_->pool =
      std::make_unique<net::thread_pool>(static_cast<size_t>(std::max(1, impl_->options.workers)));
  impl_->accept();
  for (int i = 0; i < 2; ++i) {
    impl_->ioThreads.emplace_back([this] { GuardThread("http", [this] { impl_->ioc.run(); }); });
  }
  return {};
}

Result<void> Server::Shutdown(std::chrono::milliseconds deadline) {
  return impl_->shutdown(deadline);
}

int Server::Port() const { return impl_->port; }

}  // namespace brevanto::web
