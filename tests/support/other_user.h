// Acting as another account of this computer, for tests of who may call. Only root can switch;
// tests skip with a message elsewhere.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace brevanto::testkit {

inline constexpr uid_t kNobody = 65534;

inline bool CanActAsAnotherUser() { return ::geteuid() == 0; }

// While it lives, sockets (and files) the calling thread creates belong to uid. Only this thread
// is affected, so the rest of the test process keeps running as itself.
class AsUser {
 public:
  explicit AsUser(uid_t uid) : previous_(::setfsuid(uid)) {}
  ~AsUser() { ::setfsuid(previous_); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  int previous_;
};

}  // namespace brevanto::testkit
