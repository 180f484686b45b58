// The real server on a loopback port with a router of test handlers, and a server with options
// of a test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/event.h"
#include "base/sleep.h"
#include "platform/platform.h"
#include "support/loopback_peers.h"
#include "support/temp_dir.h"
#include "web/json_io.h"
#include "web/router.h"
#include "web/server.h"

namespace brevanto::testkit {

using namespace std::chrono_literals;
using web::Admitted;
using web::Handler;
using web::jsonErr;
using web::jsonOut;
using web::PlainText;
using web::readJSON;
using web::Request;
using web::Response;
using web::Router;
using web::Server;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    for (size_t i = 0; i < 300000; ++i) fileBytes.push_back(static_cast<char>('a' + i * 7 % 26));
    filePath = tmp.AddFile("photo.jpg", fileBytes);

    auto router = std::make_shared<Router>();
    router->Handle("GET /hello", [](const Request&) { return PlainText(200, "hello"); });
    router->Handle("GET /file", [this](const Request&) {
      Response r;
      r.file = filePath;
      return r;
    });
    router->Handle("GET /missing", [this](const Request&) {
      Response r;
      r.file = tmp / "gone.jpg";
      return r;
    });
    router->Handle("GET /named/{name}", [this](const Request& req) {
      Response r;
      r.file = tmp / req.pathValues.at("name");
      return r;
    });
    router->Handle("GET /slow", [this](const Request&) {
      ++slowStarted;
      release.Wait();
      return PlainText(200, "done");
    });
    router->Handle("GET /hangup", [this](const Request& req) {
      ++slowStarted;
      const auto limit = std::chrono::milliseconds(std::stoi(req.Query("ms").value_or("0")));
      if (!SleepUntil(req.stop, std::chrono::steady_clock::now() + limit)) hungUp = true;
      return PlainText(200, "done");
    });
    router->Handle("POST /echo", [](const Request& req) {
      Response r;
      r.body = req.method + " " + req.remoteAddr.substr(0, 10) + " " + req.body;
      return r;
    });
    router->Handle("POST /json", [](const Request& req) {
      if (!readJSON(req)) return jsonErr(400, "bad request");
      return jsonOut(nlohmann::json{{"ok", true}});
    });
    router->Handle("GET /throw",
                   [](const Request&) -> Response { throw std::runtime_error("handler bug"); });
    router->Handle("GET /who", [](const Request& req) {
      return PlainText(200, req.fromThisUser ? "me" : "someone else");
    });
    router->Handle("GET /q", [](const Request& req) {
      return PlainText(200, req.path + "|" + req.Query("k").value_or("-"));
    });

    Server::Options opts;
    opts.headerTimeout = 300ms;
    opts.bodyTimeout = 300ms;
    opts.writeIdleTimeout = 300ms;
    opts.admit = [](const Request& req) {
      Admitted a;
      if (req.headers.Has("X-Refuse")) a.refusal = PlainText(403, "refused");
      a.takesBody = req.path == "/echo" || req.path == "/json";
      return a;
    };
    server =
        std::make_unique<Server>([router](const Request& r) { return router->Serve(r); }, opts);
    auto listener = platform::ListenTCP4(0);
    EXPECT_TRUE(listener.has_value());
    EXPECT_TRUE(server->Start(std::move(*listener)).has_value());
    port = server->Port();
  }

  ~ServerTest() override {
    release.Set();
    (void)server->Shutdown(1s);
  }

  LoopbackCallersAreThisProcess peers;  // the callers are this test's own connections
  testkit::TempDir tmp;
  std::string fileBytes;
  std::filesystem::path filePath;
  Event release;
  std::atomic<int> slowStarted{0};
  std::atomic<bool> hungUp{false};
  std::unique_ptr<Server> server;
  int port = 0;
};

// A server with options of its own for one test.
struct OwnServer {
  OwnServer(Handler handler, Server::Options opts) : server(std::move(handler), std::move(opts)) {
    auto listener = platform::ListenTCP4(0);
    EXPECT_TRUE(listener.has_value());
    EXPECT_TRUE(server.Start(std::move(*listener)).has_value());
  }
  ~OwnServer() { (void)server.Shutdown(1s); }
  LoopbackCallersAreThisProcess peers;  // the callers are this test's own connections
  Server server;
};

}  // namespace brevanto::testkit
