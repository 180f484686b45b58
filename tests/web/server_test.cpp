// The real server on a loopback port.
#include "web/server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/event.h"
#include "base/sleep.h"
#include "config/config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/stream_probe.h"
#include "support/temp_dir.h"
#include "web/json_io.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/server_fixture.h"

namespace brevanto::web {
namespace {

using namespace std::chrono_literals;
using testkit::Fetch;
using testkit::OwnServer;
using testkit::RawConn;
using testkit::ServerTest;

TEST_F(ServerTest, AnswersKeepsConnectionsAliveAndSendsNoBodyForHead) {
  RawConn c(port);
  ASSERT_TRUE(c.Ok());
  c.Send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello\n");
  EXPECT_EQ(first->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(first->Header("date").empty());

  // HEAD tells the length and sends nothing, so the next answer on the connection reads cleanly.
  c.Send(
      "HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /q?k=a+b%21 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reader is told that no body follows, because the Content-Length of 6 counts "hello" and
  // its newline, bytes that a HEAD answer leaves out. Had the server sent them, the next Read
  // would start in the middle of them.
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "6");
  auto third = c.Read();
  ASSERT_TRUE(third);
  // In a query "+" stands for a space and %21 for "!", so a+b%21 arrives as "a b!".
  EXPECT_EQ(third->body, "/q|a b!\n");

  auto echo = Fetch(port, "POST", "/echo", "", "payload");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "POST 127.0.0.1: payload");
}

TEST_F(ServerTest, FilesAnswerRangesAndConditionalRequests) {
  auto whole = Fetch(port, "GET", "/file");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, fileBytes);
  EXPECT_EQ(whole->Header("content-type"), "image/jpeg");
  EXPECT_EQ(whole->Header("accept-ranges"), "bytes");
  const std::string lastModified = whole->Header("last-modified");
  ASSERT_FALSE(lastModified.empty());

  auto part = Fetch(port, "GET", "/file", "Range: bytes=100000-200009\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->Header("content-range"), "bytes 100000-200009/300000");
  // Both ends of a byte range are included: 200009 - 100000 + 1 = 100010 bytes.
  EXPECT_EQ(part->body, fileBytes.substr(100000, 100010));

  // The range starts past the 300000 bytes there are, so nothing can be sent and the answer names
  // just the size.
  auto outside = Fetch(port, "GET", "/file", "Range: bytes=400000-\r\n");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 416);
  EXPECT_EQ(outside->Header("content-range"), "bytes */300000");

  // Sending back the server's own Last-Modified value means the file is no newer, which gives 304
  // without a body.
  auto unchanged = Fetch(port, "GET", "/file", "If-Modified-Since: " + lastModified + "\r\n");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");

  auto head = Fetch(port, "HEAD", "/file");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), "300000");

  auto missing = Fetch(port, "GET", "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

// One client sends nothing and the other stops in the middle of a header; both must be closed by
// the 300 ms header timeout, well inside the 3 seconds allowed.
TEST_F(ServerTest, SlowOrSilentClientsAreCutOffAfterTheHeaderTimeout) {
  RawConn silent(port);
  RawConn partial(port);
  ASSERT_TRUE(partial.Send("GET /hello HTTP/1.1\r\nHost: 127"));
  EXPECT_TRUE(silent.ClosedWithin(3s));
  EXPECT_TRUE(partial.ClosedWithin(3s));

  // An idle keep-alive connection gets the same time for its next request.
  RawConn idle(port);
  idle.Send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.ClosedWithin(3s));
}

// The 431 rows pass the header limit in two ways, through a header field and through the request
// line. Each row has its own connection, so no row depends on what an earlier one left behind, and
// the last fetch shows that the server still works.
TEST_F(ServerTest, HostileRequestsGetTheir4xxAndTheServerStaysUp) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"huge headers",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40000, 'p') + "\r\n\r\n", 431},
      {"huge query", "GET /hello?" + std::string(40000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"not http", "HELLO\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute target", "GET http://evil/hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  auto ok = Fetch(port, "GET", "/hello");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// The client announces 100000 bytes and sends none, so a server that waited for the body before
// deciding would not answer 403 here. The connection has to close afterwards, since a body
// arriving late would be read as the next request.
TEST_F(ServerTest, ARefusalComesFromTheHeadersWithoutWaitingForTheBody) {
  RawConn refused(port);
  refused.Send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 100000\r\n\r\n");
  auto r = refused.Read(false, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(refused.ClosedWithin(2s));

  // A body that never arrives is given up at the body deadline.
  RawConn stalled(port);
  // Three of the ten announced bytes arrive, and then nothing more.
  stalled.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled.ClosedWithin(3s));
}

// Only 100000 of the 2000000 announced bytes are sent, so an answer shows that the server stopped
// reading at kMaxBody. The unread rest makes the connection useless for another request, hence the
// close.
TEST_F(ServerTest, ABodyLongerThanAnyHandlerReadsIsCutAndStillAnswered) {
  RawConn c(port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
         std::string(100000, 'b'));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST 127.0.0.1: " + std::string(Server::kMaxBody, 'b'));
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(ServerTest, WhatARequestMakesTheServerHoldIsBoundedBeforeItIsRead) {
  // Each request would go on for ever (or, for the body that ends, for longer than any handler
  // reads); a server that keeps what it reads takes all 64 MiB, one that bounds it answers after
  // a little and closes. What it took is at most its buffers and the kernel's.
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string json = "POST /json HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string piece;  // sent again and again until the server answers
    int status;
    std::string body;
  } cases[] = {
      {"a chunk size line that never ends", post + chunked, std::string(4096, '1'), 400,
       "Bad Request\n"},
      {"a chunk extension that never ends", post + chunked + "5;ext=", std::string(4096, 'e'), 400,
       "Bad Request\n"},
      {"chunk extensions longer than any client sends",
       post + chunked + "5;" + std::string(2000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 400,
       "Bad Request\n"},
      {"trailers that never end", post + chunked + "5\r\nhello\r\n0\r\nX-Trailer: ",
       std::string(4096, 't'), 400, "Bad Request\n"},
      {"a chunked JSON body longer than the handler reads", json + chunked + R"({"a":")",
       "1000\r\n" + std::string(4096, 'a') + "\r\n", 400, "{\"error\":\"bad request\"}\n"},
      {"a route that reads no body", "POST /hello HTTP/1.1\r\nHost: x\r\n" + chunked,
       "1000\r\n" + std::string(4096, 'a') + "\r\n", 405, ""},
      {"a GET that declares a body it never sends",
       "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "", 200, "hello\n"},
  };
  // The JSON case's chunks follow a first chunk that opens the string.
  cases[4].head = json + chunked + "6\r\n{\"a\":\"\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = testkit::StreamUntilAnswered(port, c.head, c.piece, 64 << 20);
    EXPECT_LT(got.sent, 16u << 20) << "the server kept reading";
    EXPECT_EQ(got.Status(), c.status) << got.response.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_TRUE(got.response.ends_with("\r\n\r\n" + c.body));
    }
    EXPECT_NE(got.response.find("Connection: close"), std::string::npos);
  }
  auto ok = Fetch(port, "GET", "/hello");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, AReaderThatStopsTakingTheAnswerIsCutOff) {
  // More than the socket buffers on both sides hold.
  std::ofstream(filePath, std::ios::binary) << std::string(32 << 20, 'x');
  // A small receive buffer makes the client's side fill up early, so the server's writes stall.
  RawConn c(port, {.receiveBuffer = 4096});
  c.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  // Five times the 300 ms write idle timeout, during which the client reads nothing. Read then
  // finds a cut-off answer.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(c.Read(false, 10s)) << "the whole file arrived though the reader stalled";
}

// The client holds back its four bytes until the interim 100 arrives. The final answer follows on
// the same connection.
TEST_F(ServerTest, ExpectContinueGetsTheGoAhead) {
  RawConn c(port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.Send("body");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST 127.0.0.1: body");
}

TEST_F(ServerTest, BlockedHandlersDoNotHoldUpOtherRequests) {
  std::vector<std::future<std::optional<testkit::RawResponse>>> slow;
  for (int i = 0; i < 3; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return Fetch(port, "GET", "/slow"); }));
  // The quick request proves something only once all three slow handlers are blocked.
  ASSERT_TRUE(testkit::WaitFor([&] { return slowStarted == 3; }));
  auto quick = Fetch(port, "GET", "/hello");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  release.Set();
  for (auto& f : slow) EXPECT_EQ(f.get()->body, "done\n");
}

// The order is the point: the idle connection closes at once, new connections are refused, and
// Shutdown keeps waiting until release lets the request in flight finish. That last answer says
// close, so the client does not reuse the connection.
TEST_F(ServerTest, ShutdownStopsAcceptingAndLetsRequestsInFlightFinish) {
  RawConn idle(port);
  idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testkit::WaitFor([&] { return slowStarted == 1; }));

  auto done = std::async(std::launch::async, [&] { return server->Shutdown(3s); });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  EXPECT_TRUE(testkit::WaitFor([&] { return !RawConn(port).Ok(); }));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  release.Set();
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done\n");
  EXPECT_EQ(answer->Header("connection"), "close");
  EXPECT_TRUE(done.get().has_value());
  EXPECT_TRUE(platform::ListenTCP4(port).has_value());  // the port is free again
}

// With /slow still blocked, the 200 ms deadline passes, the client's connection is closed and
// Shutdown returns an error. Release must come before done.get(), which would otherwise wait on
// the blocked handler.
TEST_F(ServerTest, ShutdownClosesWhatIsStillOpenAtTheDeadline) {
  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testkit::WaitFor([&] { return slowStarted == 1; }));
  auto done = std::async(std::launch::async, [&] { return server->Shutdown(200ms); });
  EXPECT_TRUE(busy.ClosedWithin(3s));
  release.Set();  // the handler itself is waited for, whatever the deadline
  EXPECT_FALSE(done.get().has_value());
}

TEST(ServerLimits, RequestsBeyondTheWaitingRoomAreTurnedAway) {
  Event release;
  std::atomic<int> started{0};
  Server::Options opts;
  opts.workers = 1;
  opts.localWorkers = 0;
  opts.maxQueued = 1;
  OwnServer own(
      [&](const Request& req) {
        if (req.path == "/slow") {
          ++started;
          release.Wait();
        }
        return PlainText(200, "done");
      },
      opts);
  const int port = own.server.Port();
  RawConn running(port);
  running.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testkit::WaitFor([&] { return started == 1; }));
  RawConn waiting(port);
  waiting.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // until it waits for the worker
  auto turned = Fetch(port, "GET", "/hello");
  release.Set();
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->status, 503);
  EXPECT_EQ(turned->Header("retry-after"), "1");
  for (RawConn* c : {&running, &waiting}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace brevanto::web

namespace brevanto::web {
namespace {

// The first caller leaves while its handler sleeps for up to 20 seconds, so hungUp can turn true
// early only through the stop signal. The second stays for its 50 ms, and its handler must run to
// the end undisturbed.
TEST_F(ServerTest, ACallerThatHangsUpStopsItsRequestAndOneThatStaysDoesNot) {
  {
    RawConn c(port);
    ASSERT_TRUE(c.Send("GET /hangup?ms=20000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The handler has to be running before the connection goes out of scope and closes; otherwise
    // the hang-up would not reach a handler at work.
    ASSERT_TRUE(testkit::WaitFor([&] { return slowStarted == 1; }));
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return hungUp.load(); }));

  // The first handler has already set the flag, so it cannot turn it true again after this reset.
  hungUp = false;
  RawConn c(port);
  ASSERT_TRUE(c.Send("GET /hangup?ms=50 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done\n");
  EXPECT_FALSE(hungUp);
  // The connection still serves the next request.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace brevanto::web
