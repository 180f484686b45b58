#include "app/single_instance.h"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/peer.h"

namespace brevanto {
namespace {

constexpr long kPingTimeoutMs = 1500;
// The quit request waits for the old copy's answer; a copy that accepts the connection and then
// hangs must not hold this start up for ever.
constexpr long kQuitRequestTimeoutMs = 30000;
constexpr int kQuitWaits = 30;
constexpr auto kQuitWaitStep = std::chrono::milliseconds(200);
constexpr int kPortsToTry = 12;

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than the one received would make the transfer fail.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Exchange {
  bool ok = false;
  std::string body;
};

// Called once connected, before anything is sent: the program on the port must run as this user.
// Another account's copy of this program (or anything else of theirs) is never asked anything.
int ownedByThisUser(void*, char* primaryIP, char* localIP, int primaryPort, int localPort) {
  const auto owner = platform::SocketOwner({primaryIP, primaryPort}, {localIP, localPort});
  // An owner that cannot be determined is refused like a foreign one. The abort makes
  // curl_easy_perform fail, so the caller sees ok as false.
  return owner && *owner == platform::ThisUser() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

Exchange request(const std::string& url, bool post, long timeoutMs) {
  Exchange ex;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return ex;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // always straight to loopback
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex.body);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, ownedByThisUser);
  if (post) {
    headers = curl_slist_append(headers, "X-Brevanto: 1");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl keeps the pointer to this list without copying it, so the list is freed only after
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  }
  // An HTTP error status still counts as ok here, because CURLOPT_FAILONERROR is not set; Ping
  // therefore judges the body.
  ex.ok = curl_easy_perform(curl) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ex;
}

// Returns the dotted part at index as a number, or 0 when it is missing or not all digits: "1.2"
// gives 0 at index 2, and so does "1.2.3-rc".
long versionPart(const std::string& v, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = v.find('.', start);
    if (start == std::string::npos) return 0;
    ++start;
  }
  const size_t end = v.find('.', start);
  const std::string part =
      v.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (part.empty() || part.size() > 18) return 0;
  // Digits only: from_chars reads no sign into an unsigned type.
  unsigned long n = 0;
  const auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || stop != part.data() + part.size()) return 0;
  return static_cast<long>(n);
}

}  // namespace

std::string dashURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<RunningCopy> ping(int port) {
  const Exchange ex = request(dashURL(port) + "/local/ping", false, kPingTimeoutMs);
  if (!ex.ok) return std::nullopt;
  const auto doc = nlohmann::json::parse(ex.body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto app = doc.find("app");
  if (app == doc.end() || !app->is_string() || app->get<std::string>() != "brevanto") {
    return std::nullopt;
  }
  RunningCopy copy;
  if (const auto version = doc.find("version"); version != doc.end() && !version->is_null()) {
    if (!version->is_string()) return std::nullopt;
    copy.version = version->get<std::string>();
  }
  if (const auto home = doc.find("home"); home != doc.end() && home->is_string()) {
    copy.home = home->get<std::string>();
  }
  return copy;
}

int FindCopyOf(int port, const std::string& home) {
  for (int i = 0; i < kPortsToTry && port + i <= 65535; ++i) {
    if (auto copy = ping(port + i); copy && copy->home == home) return port + i;
  }
  return 0;
}

bool newer(const std::string& a, const std::string& b) {
  if (a == "dev") return false;
  for (int i = 0; i < 3; ++i) {
    const long x = versionPart(a, i);
    const long y = versionPart(b, i);
    if (x != y) return x > y;
  }
  return false;
}

void quitRunning(int port) {
  (void)request(dashURL(port) + "/local/quit", true, kQuitRequestTimeoutMs);
  for (int i = 0; i < kQuitWaits; ++i) {
    std::this_thread::sleep_for(kQuitWaitStep);
    if (!ping(port)) return;
  }
}

Result<platform::Listener> listen(Config& cfg) {
  const int first = cfg.Snapshot().port;
  Error last;
  for (int i = 0; i < kPortsToTry && first + i <= 65535; ++i) {
    auto listener = platform::ListenTCP4(first + i);
    if (!listener) {
      last = listener.error();
      continue;
    }
    if (listener->Port() != first) {
      const int bound = listener->Port();
      Log("http: port {} is taken; serving on {}", first, bound);
      if (auto saved = cfg.Update([bound](ConfigData& d) { d.port = bound; }); !saved) {
        Log("config: {}", saved.error().text);
      }
    }
    return listener;
  }
  return tl::unexpected(last);
}

}  // namespace brevanto
