// The cloud service double as a program of its own, for tests written in another language (the
// browser tests). It listens on 127.0.0.1 and a free port, prints {"port": N, "url": "..."} as
// one line on standard output, and runs until its standard input closes or it gets a signal, so
// it never outlives the test that started it.
//
// Besides the service's own API it answers a few controls under "/_test/", a path the service
// never uses:
//
//   POST /_test/approve   {"email": text}         the pending link request is approved
//   POST /_test/deny                               it is denied
//   POST /_test/expire                             it expires
//   POST /_test/advice    a suggestion object      what the AI route answers from now on
//   POST /_test/latest    {"latest": text}         the version the service announces
//   POST /_test/script    {"path": p, "status": n, "body": value}
//                                                  every later request to p gets that answer
//   POST /_test/unscript  {"path": p}              p gets the service's own answers again
//   GET  /_test/requests                           every request so far, controls left out
//   POST /_test/agent     {"url": text}            the agent's local address, where the phone
//                                                  page and its files are fetched from
//   GET  /_test/relay                              {"connected": bool, "sessions": n}: whether an
//                                                  agent is connected to the relay now, and how
//                                                  many sessions have greeted so far
//   GET  /_test/subscriptions                      the push subscriptions held now
//
// It also serves the phone app in cloud mode (support/fake_cloud_mode.h): the page from the
// service's origin, with every API call forwarded to the agent over the relay.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.h"
#include "support/fake_cloud_mode.h"

namespace {

using brevanto::testkit::CloudAnswer;
using brevanto::testkit::CloudRequest;
using brevanto::testkit::FakeCloudMode;
using brevanto::testkit::FakeCloudService;
using nlohmann::json;

constexpr const char* kControls = "/_test/";

CloudAnswer reply(int status, const json& body) { return {status, body.dump()}; }

json requestJSON(const CloudRequest& r) {
  json headers = json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  json body = r.JSON();
  if (body.is_discarded()) body = r.body;
  return {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", body}};
}

CloudAnswer control(FakeCloudService& service, FakeCloudMode& cloudMode, const CloudRequest& req) {
  const std::string what = req.path.substr(std::string(kControls).size());
  if (req.method == "GET" && what == "requests") {
    json out = json::array();
    for (const auto& r : service.Requests()) {
      if (r.path.rfind(kControls, 0) != 0) out.push_back(requestJSON(r));
    }
    return reply(200, out);
  }
  if (req.method == "GET" && what == "relay") {
    return reply(
        200, {{"connected", service.RelayConnected()}, {"sessions", service.Relay().Sessions()}});
  }
  if (req.method == "GET" && what == "subscriptions") return reply(200, cloudMode.Subscriptions());
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  json body = req.body.empty() ? json::object() : req.JSON();
  if (!body.is_object()) return reply(400, {{"error", "the body must be a JSON object"}});
  if (what == "approve") {
    service.Approve(body.value("email", "ana@example.com"));
  } else if (what == "deny") {
    service.Deny();
  } else if (what == "expire") {
    service.Expire();
  } else if (what == "advice") {
    service.SetAdvice(body);
  } else if (what == "agent") {
    if (!cloudMode.SetAgent(body.value("url", ""))) {
      return reply(400, {{"error", "the agent's url must be http://127.0.0.1:port"}});
    }
  } else if (what == "latest") {
    service.SetLatest(body.value("latest", ""));
  } else if (what == "script" || what == "unscript") {
    const std::string path = body.value("path", "");
    if (path.empty()) return reply(400, {{"error", "no path"}});
    if (what == "unscript") {
      service.Unscript(path);
    } else {
      service.Script(path, {body.value("status", 200), body.value("body", json::object()).dump()});
    }
  } else {
    return reply(404, {{"error", "no such control"}});
  }
  return reply(200, {{"ok", true}});
}

}  // namespace

int main() {
  FakeCloudService service;
  if (!service.Ok()) {
    std::fprintf(stderr, "fake-cloud: cannot listen on 127.0.0.1\n");
    return 1;
  }
  FakeCloudMode cloudMode(service);
  service.Route(kControls, [&service, &cloudMode](const CloudRequest& req) {
    return control(service, cloudMode, req);
  });
  std::printf("%s\n", json{{"port", service.Port()}, {"url", service.URL()}}.dump().c_str());
  std::fflush(stdout);
  // Nothing is read from the input; its end is the sign to stop.
  while (std::cin.get() != std::char_traits<char>::eof()) {
  }
  service.Stop();
  return 0;
}
