// A private network for tests of callers from the home network: the calling thread, and every
// thread it starts from then on (a server's), moves into a network namespace of its own with
// loopback and one end of a veth pair; the other end lies in a second namespace, the "far side",
// where sockets made by OnFarSide live. Nothing sent there leaves the two namespaces. Needs root;
// Why() says what failed when it could not be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace brevanto::testkit {

class PrivateNetwork {
 public:
  // near: "10.77.0.1/16"; far: the far side's addresses, the first one the interface's own.
  PrivateNetwork(const std::string& near, const std::vector<std::string>& far) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why_ = "no network namespace can be made here";
      return;
    }
    moved_ = true;
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0) farNS_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
    }).join();
    if (farNS_ < 0) {
      why_ = "no second network namespace can be made here";
      return;
    }
    const std::string farPath =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(farNS_);
    if (!run("ip link set lo up && ip link add server-v0 type veth peer name server-v1 netns " +
             farPath + " && ip addr add " + near + " dev server-v0 && ip link set server-v0 up")) {
      why_ = "the veth pair could not be made (ip missing?)";
      return;
    }
    std::string farSetup = "ip link set lo up";
    for (const auto& a : far) farSetup += " && ip addr add " + a + " dev server-v1";
    farSetup += " && ip link set server-v1 up";
    bool farOK = false;
    OnFarSide([&] { farOK = run(farSetup); });
    if (!farOK) why_ = "the far side could not be set up";
  }

  ~PrivateNetwork() {
    if (moved_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (farNS_ >= 0) ::close(farNS_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

  // Runs fn on a thread of the far side and waits for it.
  template <class F>
  void OnFarSide(F&& fn) {
    std::thread([&] {
      if (::setns(farNS_, CLONE_NEWNET) == 0) fn();
    }).join();
  }

 private:
  static bool run(const std::string& command) {
    return std::system(
               ("PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + command + " >/dev/null 2>&1").c_str()) ==
           0;
  }

  int original_ = -1;
  int farNS_ = -1;
  bool moved_ = false;
  std::string why_;
};

}  // namespace brevanto::testkit
