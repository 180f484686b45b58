#include "cloud/cloud_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "platform/platform.h"

namespace brevanto {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Ceiling for a whole exchange, redirects and body included; a caller's own limit can shorten it
// but not extend it.
constexpr std::chrono::milliseconds kExchangeLimit = 40s;
constexpr size_t kMaxAnswer = 1048576;
constexpr long kMaxRedirects = 10;
// Bounds the idle handles kept, not the transfers running at once.
constexpr size_t kMostIdle = 4;

Error badAnswer(const std::string& why) {
  return Error{Errc::Internal, "bad answer from the cloud service: " + why};
}

// Reads named fields of an answer object the way the service's answers are meant to be read:
// a missing or null field keeps its value, a field of another type is an error.
class Fields {
 public:
  // Keeps a reference, so the JSON object has to outlive the reader.
  explicit Fields(const json& obj) : obj_(obj) {}

  void Text(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "text");
      }
    }
  }
  void Integer(const char* key, int64_t& out) {
    if (const json* v = find(key)) {
      // An unsigned value above INT64_MAX would turn negative in the conversion, so it is refused.
      // So is 3.0, which the parser stores as floating point.
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = v->get<int64_t>();
      } else {
        fail(key, "a whole number");
      }
    }
  }
  void Real(const char* key, double& out) {
    if (const json* v = find(key)) {
      // Whole numbers pass as well, so a confidence of 1 reads as 1.0.
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        fail(key, "a number");
      }
    }
  }
  // To be asked after the last field: the readers return nothing, so a wrong type shows up only
  // here.
  Result<void> Done() const {
    if (!error_.empty()) return tl::unexpected(badAnswer(error_));
    return {};
  }

 private:
  const json* find(const char* key) const {
    if (!obj_.is_object()) return nullptr;
    const auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  void fail(const char* key, const char* want) {
    // Keeps the first complaint, so the message names the earliest field read that had a wrong
    // type.
    if (error_.empty()) error_ = "\"" + std::string(key) + "\" is not " + want;
  }

  const json& obj_;
  std::string error_;
};

// The answer's body as a JSON object to read fields from. null reads as an empty object.
Result<json> parseAnswer(const std::string& body) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return tl::unexpected(badAnswer(body.empty() ? "empty answer" : "not JSON"));
  }
  if (j.is_null()) return json::object();
  if (!j.is_object()) return tl::unexpected(badAnswer("not an object"));
  return j;
}

// Whether a sentence ends as one.
bool endsSentence(std::string_view s) {
  return s.ends_with('.') || s.ends_with('!') || s.ends_with('?');
}

}  // namespace

// Searches the table from the top. An unlisted status gives an empty view, and exchange() then
// builds a text such as "cloud 599: " with nothing after it.
std::string_view StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  for (const auto& [code, text] : kTexts) {
    if (code == status) return text;
  }
  return {};
}

std::string CloudErrorText(const Error& e) {
  switch (e.code) {
    case Errc::NotLinked:
      return "This computer isn't linked to an account yet.";
    case Errc::DeviceNotAuthorised:
      return "Brevanto's service no longer knows this computer. Connect your account again.";
    case Errc::Service: {
      // The service's own message is written for people; a bare status phrase is not.
      const bool ownWords = !e.message.empty() && e.message != StatusText(e.status);
      if (ownWords) {
        return "Brevanto's service said: " + e.message + (endsSentence(e.message) ? "" : ".");
      }
      if (e.status == 429) return "Brevanto's service is busy. Try again in a few minutes.";
      if (e.status >= 500) {
        return "Brevanto's service is having trouble right now. Try again in a few minutes.";
      }
      return "Brevanto's service turned the request down. Try again later.";
    }
    default:
      break;
  }
  // Anything else happened before an answer came: the texts are the transfer's own.
  if (e.text.starts_with("bad answer from the cloud service")) {
    return "Brevanto's service sent an answer this version doesn't understand. Try again later, "
           "or update Brevanto.";
  }
  if (e.text.ends_with(": timed out")) {
    return "Brevanto's service didn't answer in time. Check the internet connection and try "
           "again.";
  }
  return "Couldn't reach Brevanto's service. Check the internet connection and try again.";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys.
// Empty strings are still written, except for the snippet, whose key is left out.
ordered_json ToJSON(const AIRequest& r) {
  ordered_json j;
  j["name"] = r.name;
  j["kind"] = r.kind;
  j["ext"] = r.ext;
  j["size"] = r.size;
  j["modified"] = r.modified;
  j["first_seen"] = r.firstSeen;
  j["folder"] = r.folder;
  j["root"] = r.root;
  j["duplicates"] = r.duplicates;
  if (r.project) j["project"] = ToJSON(*r.project);
  if (!r.snippet.empty()) j["snippet"] = r.snippet;
  j["os"] = r.os;
  j["rule_suggestion"] = r.ruleSuggestion;
  return j;
}

// One call: what to send, and what came back.
struct CloudClient::Exchange {
  const char* method = "GET";
  const char* path = "";
  std::optional<std::string> body;  // JSON; none for a request without a body
  // When set and no token is stored, exchange() fails before it takes a handle.
  bool needsToken = false;
  std::chrono::milliseconds limit = kExchangeLimit;
  std::stop_token stop;

  std::string answer;  // at most kMaxAnswer bytes

  // Filled while the answer comes in.
  bool cut = false;             // the answer went past kMaxAnswer and the rest was refused
  long headerStatus = 0;        // status of the response whose header is being read
  bool headerRedirect = false;  // that response names a Location to follow
  bool finalHeader = false;     // the header of the answer itself (not a redirect) is complete
};

namespace {

// libcurl passes the body in pieces. Returning less than the length given ends the transfer with
// CURLE_WRITE_ERROR, which exchange() treats as a body cut short rather than as no answer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<CloudClient::Exchange*>(user);
  const size_t len = size * count;
  // Cannot wrap, since answer never grows past kMaxAnswer; with 1048000 bytes held there is room
  // for 576 more.
  const size_t room = kMaxAnswer - x->answer.size();
  if (len > room) {
    // Anything past the limit is not read: refusing it ends the transfer.
    x->answer.append(data, room);
    x->cut = true;
    return 0;
  }
  x->answer.append(data, len);
  return len;
}

// Tells the answer's own header from those of redirects and interim responses, so that a failure
// while its body is read can be told from a failure to get an answer at all.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<CloudClient::Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x->headerStatus = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, x->headerStatus);
    }
    x->headerRedirect = false;
  } else if (StartsWithAsciiFold(line, "location:")) {
    x->headerRedirect = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool followed = x->headerStatus >= 300 && x->headerStatus < 400 && x->headerRedirect;
    if (x->headerStatus >= 200 && !followed) x->finalHeader = true;
  }
  return size * count;
}

// Failures that can happen after the answer's header is in, while its body is read: they leave a
// body that is cut short, which the decoding then refuses.
bool bodyReadFailure(CURLcode code) {
  // These codes can also come before any answer, such as a timeout while connecting, so exchange()
  // requires finalHeader as well.
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
         code == CURLE_OPERATION_TIMEDOUT || code == CURLE_WRITE_ERROR ||
         code == CURLE_GOT_NOTHING || code == CURLE_HTTP2_STREAM || code == CURLE_HTTP2 ||
         code == CURLE_BAD_CONTENT_ENCODING;
}

// Owns the list until exchange() returns. libcurl keeps only the pointer it is given, so the list
// must outlive the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // curl_slist_append copies the line, so a temporary string will do.
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

// Idle transfer handles, each with the connections it keeps open. A transfer takes one for
// itself (or makes a new one) and gives it back afterwards, so connections are reused by the
// next exchange without two threads ever using one handle. Host names and TLS sessions are
// shared between all handles.
class CloudClient::Pool {
 public:
  // The multi handle holds the connection cache its easy handle uses, so the two stay paired for
  // connections to be reused.
  struct Handle {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    ~Handle() {
      // The easy handle goes before the multi, the order libcurl asks for. Both calls accept null,
      // which matters when Take() drops a half-made pair.
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
    }
  };

  // The lock callbacks are set before any data is shared, because handles on several threads use
  // the share at once. They receive this pointer, so a Pool must not move; the client holds it
  // through a unique_ptr.
  Pool() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // curl_share_cleanup refuses while an easy handle still uses the share, so the idle ones go
    // first. For the same reason no exchange may be running when the pool is destroyed.
    idle_.clear();
    curl_share_cleanup(share_);
  }

  // Hands out the handle returned last, whose connections are the likeliest to be still open. A
  // null result means libcurl could not make a new one.
  std::unique_ptr<Handle> Take() {
    {
      // Covers only the list; a new handle is made after the lock is released, so other threads do
      // not wait for it.
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    // With four already idle, h is not stored and is destroyed with this call, which closes its
    // connections.
    if (idle_.size() < kMostIdle) idle_.push_back(std::move(h));
  }

  CURLSH* Share() const { return share_; }

 private:
  // One mutex for each kind of data, so a DNS lookup does not wait for TLS sessions. The access
  // mode is ignored: shared access locks exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    // Keeps an unexpected kind inside the array; lock and unlock map it alike, so they stay
    // paired.
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Handle>> idle_;
};

CloudClient::CloudClient(std::shared_ptr<Config> cfg, std::string version)
    : cfg_(std::move(cfg)), version_(std::move(version)), pool_(std::make_unique<Pool>()) {}

// Defined here, where Pool is a complete type that the unique_ptr can destroy.
CloudClient::~CloudClient() = default;

Result<void> CloudClient::exchange(Exchange& x) {
  const ConfigData snap = cfg_->Snapshot();

  std::string base = snap.cloud;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + x.path;
  const std::string what = std::string(x.method) + " " + url;
  const bool https = StartsWithAsciiFold(base, "https://");
  if (!https && !StartsWithAsciiFold(base, "http://")) {
    return Fail(what + ": the cloud service's address must begin with https:// or http://");
  }

  HeaderList headers;
  headers.Add("Content-Type: application/json");
  headers.Add("User-Agent: Brevanto/" + version_ + " (" + std::string(platform::OSName()) + ")");
  if (x.needsToken) {
    if (snap.deviceToken.empty()) return Fail(Errc::NotLinked, "not linked to an account");
    headers.Add("Authorization: Bearer " + snap.deviceToken);
  }
  // Nothing beyond the headers above: no default Accept, no "Expect: 100-continue" pause.
  headers.Add("Accept:");
  headers.Add("Expect:");

  auto handle = pool_->Take();
  if (!handle) return Fail(what + ": cannot start a transfer");
  CURL* e = handle->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->Share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A service reached over HTTPS is never followed onto plain HTTP, where the device token would
  // travel in the clear.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const auto limit = std::min(x.limit, kExchangeLimit);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  if (x.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.body->data());
  } else if (std::string_view(x.method) == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  CURLM* m = handle->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK) return Fail(what + ": cannot start a transfer");
  CURLcode result = CURLE_OK;
  bool stopped = false;
  {
    // A stop request wakes the wait below at once, from whichever thread asks.
    std::stop_callback wake(x.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (x.stop.stop_requested()) {
        stopped = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  // The handle's connection goes back to the pool only after a clean transfer; curl closes one
  // that was cut off.
  pool_->Give(std::move(handle));

  if (stopped || result != CURLE_OK) {
    // Once the answer's own header is in, a failure only cuts its body short, and decoding the
    // body then fails; before that there is no answer at all.
    const bool answered = x.finalHeader && (stopped || bodyReadFailure(result));
    if (!answered) {
      if (stopped) return Fail(what + ": canceled");
      if (result == CURLE_OPERATION_TIMEDOUT) return Fail(what + ": timed out");
      return Fail(what + ": " + curl_easy_strerror(result));
    }
  }

  if (status == 401 && x.needsToken) {
    return Fail(Errc::DeviceNotAuthorised, "device not authorised");
  }
  if (status >= 300 || status < 200) {
    std::string msg;
    const json j = json::parse(x.answer, nullptr, false);
    if (j.is_object()) {
      const auto it = j.find("error");
      if (it != j.end() && it->is_string()) msg = it->get<std::string>();
    }
    if (msg.empty()) msg = std::string(StatusText(static_cast<int>(status)));
    Error err{Errc::Service, "cloud " + std::to_string(status) + ": " + msg};
    err.status = static_cast<int>(status);
    err.message = std::move(msg);
    return tl::unexpected(std::move(err));
  }
  return {};
}

// An answer without "latest" is no error and gives an empty string, which callers have to expect.
Result<std::string> CloudClient::LatestVersion(std::stop_token stop) {
  Exchange x{.method = "GET", .path = "/api/v1/version", .stop = std::move(stop)};
  if (auto r = exchange(x); !r) return tl::unexpected(r.error());
  auto j = parseAnswer(x.answer);
  if (!j) return tl::unexpected(j.error());
  std::string latest;
  Fields f(*j);
  f.Text("latest", latest);
  if (auto done = f.Done(); !done) return tl::unexpected(done.error());
  return latest;
}

// Missing fields keep their defaults, so a caller can receive an empty code or an interval of 0.
Result<LinkStart> CloudClient::StartLink(std::stop_token stop, const std::string& deviceName) {
  ordered_json body;
  body["name"] = deviceName;
  body["os"] = std::string(platform::OSName());
  body["version"] = version_;
  Exchange x{.method = "POST",
             .path = "/api/v1/device/start",
             .body = WriteJSON(body),
             .stop = std::move(stop)};
  if (auto r = exchange(x); !r) return tl::unexpected(r.error());
  auto j = parseAnswer(x.answer);
  if (!j) return tl::unexpected(j.error());
  LinkStart s;
  Fields f(*j);
  f.Text("device_code", s.deviceCode);
  f.Text("user_code", s.userCode);
  f.Text("verify_url", s.verifyURL);
  f.Integer("interval", s.interval);
  f.Integer("expires_in", s.expiresIn);
  if (auto done = f.Done(); !done) return tl::unexpected(done.error());
  return s;
}

Result<LinkResult> CloudClient::PollLink(std::stop_token stop, const std::string& deviceCode,
                                         std::chrono::milliseconds limit) {
  Exchange x{.method = "POST",
             .path = "/api/v1/device/poll",
             .body = WriteJSON(json{{"device_code", deviceCode}}),
             .limit = limit,
             .stop = std::move(stop)};
  if (auto r = exchange(x); !r) return tl::unexpected(r.error());
  auto j = parseAnswer(x.answer);
  if (!j) return tl::unexpected(j.error());
  LinkResult res;
  Fields f(*j);
  std::string status;
  f.Text("status", status);
  for (const auto known :
       {LinkPollStatus::Approved, LinkPollStatus::Expired, LinkPollStatus::Denied}) {
    if (status == ToString(known)) res.status = known;
  }
  f.Text("device_id", res.deviceID);
  f.Text("device_token", res.deviceToken);
  f.Text("email", res.email);
  if (auto done = f.Done(); !done) return tl::unexpected(done.error());
  return res;
}

Result<PairLink> CloudClient::PairCode(std::stop_token stop) {
  Exchange x{.method = "POST",
             .path = "/api/v1/device/pair",
             .body = "{}",
             .needsToken = true,
             .stop = std::move(stop)};
  if (auto r = exchange(x); !r) return tl::unexpected(r.error());
  auto j = parseAnswer(x.answer);
  if (!j) return tl::unexpected(j.error());
  PairLink p;
  Fields f(*j);
  f.Text("url", p.url);
  f.Integer("expires", p.expires);
  if (auto done = f.Done(); !done) return tl::unexpected(done.error());
  return p;
}

// Changes nothing on this computer: the stored token stays in the configuration until the caller
// removes it.
Result<void> CloudClient::Unlink(std::stop_token stop) {
  Exchange x{.method = "POST",
             .path = "/api/v1/device/unlink",
             .body = "{}",
             .needsToken = true,
             .stop = std::move(stop)};
  return exchange(x);
}

Result<void> CloudClient::Report(std::stop_token stop, const std::vector<DailyRow>& rows,
                                 const Totals& totals) {
  json body;
  if (rows.empty()) {
    body["days"] = nullptr;
  } else {
    json days = json::array();
    // Converts each row to plain json, which sorts keys by name, so an order chosen in ToJSON does
    // not reach the body.
    for (const DailyRow& r : rows) days.push_back(json(ToJSON(r)));
    body["days"] = std::move(days);
  }
  body["pending"] = totals.pending;
  body["pending_bytes"] = totals.pendingB;
  body["new_pending"] = totals.newPending;
  Exchange x{.method = "POST",
             .path = "/api/v1/device/report",
             .body = WriteJSON(body),
             .needsToken = true,
             .stop = std::move(stop)};
  return exchange(x);
}

// Success means the service accepted the request, not that the phone has shown a reminder.
Result<void> CloudClient::Nudge(std::stop_token stop, int64_t newCount, int64_t pending) {
  Exchange x{.method = "POST",
             .path = "/api/v1/device/nudge",
             .body = WriteJSON(json{{"new", newCount}, {"pending", pending}}),
             .needsToken = true,
             .stop = std::move(stop)};
  return exchange(x);
}

Result<Suggestion> CloudClient::AISuggest(std::stop_token stop, const AIRequest& request,
                                          std::chrono::milliseconds limit) {
  Exchange x{.method = "POST",
             .path = "/api/v1/ai/suggest",
             .body = WriteJSON(ToJSON(request)),
             .needsToken = true,
             .limit = limit,
             .stop = std::move(stop)};
  if (auto r = exchange(x); !r) return tl::unexpected(r.error());
  auto j = parseAnswer(x.answer);
  if (!j) return tl::unexpected(j.error());
  // Read as text first, because the suggestion holds a Decision and the word has yet to be
  // checked.
  std::string action;
  Suggestion s;
  Fields f(*j);
  // Destination and confidence are handed on as received: an empty destination beside a filing
  // action passes, and the confidence is not limited to a range.
  f.Text("action", action);
  f.Text("dest", s.dest);
  f.Text("reason", s.reason);
  f.Real("confidence", s.confidence);
  if (auto done = f.Done(); !done) return tl::unexpected(done.error());
  // An advice without one of the three actions cannot be shown or followed.
  const auto decision = ParseDecision(action);
  // Later is a decision ParseDecision can return, but as advice it settles nothing, so it is
  // refused like an unknown word.
  if (!decision || *decision == Decision::Later) {
    return tl::unexpected(badAnswer("no action to keep, bin or file"));
  }
  s.action = *decision;
  s.source = "ai";
  return s;
}

}  // namespace brevanto
