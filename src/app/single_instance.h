// One running copy per user: asking a copy on the port who it is, asking it to quit, and binding
// the listener on the first free port of twelve.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "platform/platform.h"

namespace brevanto {

// "http://127.0.0.1:PORT", no trailing slash.
std::string dashURL(int port);

// A copy of this program that answered the ping.
struct RunningCopy {
  std::string version;
  std::string home;  // the home folder it serves; empty when it does not say
};

// The copy answering GET /local/ping on 127.0.0.1:port within 1.5 s, or nothing when no copy of
// this program run by this user answers (another account's programs on the port are not asked).
std::optional<RunningCopy> ping(int port);

// The first port of the twelve listen tries, from `port` on, where a copy serving `home` answers;
// 0 when none does.
int FindCopyOf(int port, const std::string& home);

// True when version a is strictly newer than b, comparing the first three dotted numbers.
// A development build ("dev") never counts as newer.
bool newer(const std::string& a, const std::string& b);

// Asks the copy on the port to quit (only when it runs as this user), then waits (at most 30 pings
// 200 ms apart) until it stops answering. Returns in any case.
void quitRunning(int port);

// Binds the configured port or one of the next eleven; a port other than the configured one is
// saved in the configuration and logged with both numbers. The error is the last bind error.
Result<platform::Listener> listen(Config& cfg);

}  // namespace brevanto
