// A small HTTP/1.1 load generator for the benchmarks: a fixed number of keep-alive connections to
// one port on 127.0.0.1, each sending the same GET again as soon as the previous answer is in
// (closed loop), spread over a few threads with one epoll set each. Every run is bounded by a
// duration and by a request count, whichever comes first. Answers must carry Content-Length;
// a connection the server closes is opened again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brevanto::bench {

struct LoadSpec {
  int port = 0;                    // on 127.0.0.1, nothing else
  std::string host = "127.0.0.1";  // the Host header (the port is appended)
  std::string target = "/";
  std::string extraHeaders;  // each line ending in "\r\n"
  int connections = 32;
  int threads = 2;
  std::chrono::milliseconds duration{3000};
  int64_t maxRequests = 2'000'000;
};

struct LoadResult {
  int64_t requests = 0;    // answered with status 200
  int64_t errors = 0;      // other status codes, malformed answers, failed connections
  int64_t reconnects = 0;  // connections the server closed that were opened again
  int64_t bodyBytes = 0;   // body size of the last answer (the same for every answer here)
  double seconds = 0;
  double perSecond = 0;
  double p50ms = 0, p90ms = 0, p99ms = 0, maxMs = 0;
};

// Runs the load and returns its figures.
LoadResult RunLoad(const LoadSpec& load);

// One GET on a fresh connection: the status code and body, or status 0 when it failed. For
// checking a target before loading it.
struct Fetched {
  int status = 0;
  std::string body;
};
Fetched FetchOnce(int port, const std::string& host, const std::string& target,
                  const std::string& extraHeaders = "");

// A port on 127.0.0.1 that was free a moment ago (for servers that want a port in their
// configuration).
int FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace brevanto::bench
