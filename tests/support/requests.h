// Request values for calling handlers without a server.
#pragma once

#include <string>

#include "web/http.h"

namespace brevanto::testkit {

// target is "/path?query"; the path is decoded as the server would. The caller is a program of
// this user, which counts only when remote is a loopback address.
inline web::Request MakeRequest(const std::string& method, const std::string& target,
                                const std::string& remote = "127.0.0.1:50123",
                                const std::string& host = "127.0.0.1:4848") {
  web::Request r;
  r.method = method;
  const size_t q = target.find('?');
  r.path = web::PercentDecode(target.substr(0, q), false).value_or("");
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remoteAddr = remote;
  r.fromThisUser = true;  // as the server marks loopback connections of this user
  if (!host.empty()) r.headers.Add("Host", host);
  return r;
}

}  // namespace brevanto::testkit
