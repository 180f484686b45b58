#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/env.h"
#include "platform/helper.h"
#include "platform/helper_internal.h"
#include "platform/posix_io.h"

extern char** environ;

namespace brevanto::platform {
namespace {

constexpr const char* kHelperVariable = "BREVANTO_HELPER";

// What of the environment a helper keeps: the image library's settings, the C library's tunables,
// the sanitizers' options of a test build, and the mark that it is a helper.
bool helperKeeps(std::string_view name) {
  return name.starts_with("VIPS_") || name.ends_with("SAN_OPTIONS") || name == "GLIBC_TUNABLES" ||
         name == kHelperVariable;
}
// The descriptor a helper finds its channel on: the first after the standard streams.
constexpr int kChannelFd = QuietSpawn::kPassedFd;

// Address-space limits cannot hold under the sanitizers, which reserve terabytes for shadow
// memory up front.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimits = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif
#else
constexpr bool kAddressSpaceLimits = true;
#endif

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until` for poll: -1 for no end, 0 once it has passed.
int pollTimeout(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

enum class Wait { Ready, TimedOut, Failed };

Wait waitReadable(int fd, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, pollTimeout(until));
    if (n > 0) return Wait::Ready;
    if (n == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

// Reads exactly n bytes (the first read also takes a file that came with them). Nothing when
// the time ran out.
Result<bool> readExactly(int fd, char* buf, size_t n, Clock::time_point until, int* fileOut) {
  size_t got = 0;
  while (got < n) {
    const Wait w = waitReadable(fd, until);
    if (w == Wait::TimedOut) return false;
    if (w == Wait::Failed) return tl::unexpected(FromErrno(errno, "helper link"));
    iovec iov{buf + got, n - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fileOut) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
    }
    const ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(FromErrno(errno, "helper link"));
    }
    if (r == 0) return Fail("helper link: closed by the other side");
    if (fileOut) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int))) {
          int received = -1;
          std::memcpy(&received, CMSG_DATA(c), sizeof(int));
          if (*fileOut >= 0) ::close(*fileOut);
          *fileOut = received;
        }
      }
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "was killed by signal " + std::to_string(sig) + " (" + (name ? name : "?") + ")";
  }
  return "ended";
}

}  // namespace

Result<void> Channel::Send(std::string_view bytes, const ReadOnlyFile* file) {
  if (bytes.size() > kMaxMessage) return Fail("helper link: message too large");
  unsigned char header[helper_internal::kLengthBytes];
  helper_internal::PutLittleEndian(header, bytes.size(), sizeof header);
  iovec iov[2] = {{header, sizeof(header)}, {const_cast<char*>(bytes.data()), bytes.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (file) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = file->file_.Native();
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  size_t total = sizeof(header) + bytes.size();
  size_t sent = 0;
  while (sent < total) {
    // A helper that has ended must not end this process with SIGPIPE.
    const ssize_t r = ::sendmsg(socket_.Native(), &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(FromErrno(errno, "helper link"));
    }
    sent += static_cast<size_t>(r);
    // The file went with the first bytes; the rest follows plainly.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    auto skip = static_cast<size_t>(r);
    while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
      msg.msg_iov[0].iov_len -= skip;
    }
  }
  return {};
}

Result<std::optional<Channel::Message>> Channel::Receive(Clock::time_point until) {
  unsigned char header[helper_internal::kLengthBytes];
  int fd = -1;
  auto got =
      readExactly(socket_.Native(), reinterpret_cast<char*>(header), sizeof header, until, &fd);
  // Owned from here on, whatever follows.
  std::optional<ReadOnlyFile> file;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
    } else {
      FileInfo info;
      info.type = FileType::Regular;
      info.size = static_cast<uint64_t>(st.st_size);
      info.device = st.st_dev;
      info.inode = st.st_ino;
      file.emplace(ReadOnlyFile(FileHandle(fd), info));
    }
  }
  if (!got) return tl::unexpected(got.error());
  if (!*got) return std::nullopt;
  return helper_internal::ReadBody(
      helper_internal::GetLittleEndian(header, sizeof header), std::move(file),
      [&](char* buf, size_t n) { return readExactly(socket_.Native(), buf, n, until, nullptr); });
}

Result<HelperProcess> HelperProcess::Start(const std::vector<std::string>& args,
                                           const HelperLimits& limits) {
  // The running program's own file, which stays what this process runs whatever its path holds.
  const std::string program = "/proc/self/exe";
  if (IsHelper()) return Fail("start helper: a helper starts no helpers");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return tl::unexpected(FromErrno(errno, "start helper"));
  }
  Channel mine{SocketHandle(sv[0])};

  QuietSpawn spawn(POSIX_SPAWN_SETPGROUP, sv[1]);
  // A process group of its own keeps a terminal's Ctrl-C from it; staying in this session keeps
  // its processor time counted with this process's wherever the scheduler groups by session.
  posix_spawnattr_setpgroup(spawn.Attr(), 0);

  // The helper gets none of this process's environment (tokens, addresses, paths) but what
  // tunes the libraries it runs: the image library's settings, the C library's tunables and the
  // sanitizers' options of a test build.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    if (helperKeeps(var.substr(0, var.find('=')))) env.emplace_back(var);
  }
  env.push_back(std::string(kHelperVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Named as the program's file, so a list of processes shows what runs.
  std::vector<std::string> argvText;
  std::string name(4096, '\0');
  const ssize_t len = ::readlink(program.c_str(), name.data(), name.size() - 1);
  name.resize(len > 0 ? static_cast<size_t>(len) : 0);
  argvText.push_back(name.empty() ? program : name);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), spawn.Actions(), spawn.Attr(), argv.data(), envp.data());
  ::close(sv[1]);
  if (rc != 0) return tl::unexpected(FromErrno(rc, "start helper"));

  HelperProcess helper(pid, std::move(mine));
  // Set before the helper is handed any work. A crash leaves no core file behind.
  const rlimit noCore{0, 0};
  bool limited = ::prlimit(pid, RLIMIT_CORE, &noCore, nullptr) == 0;
  if (limits.memoryBytes > 0 && kAddressSpaceLimits) {
    const auto bytes = static_cast<rlim_t>(limits.memoryBytes);
    const rlimit as{bytes, bytes};
    limited = limited && ::prlimit(pid, RLIMIT_AS, &as, nullptr) == 0;
  }
  if (limits.cpuSeconds > 0) {
    // The soft limit ends it with SIGXCPU; the hard one a second later with SIGKILL.
    const auto secs = static_cast<rlim_t>(limits.cpuSeconds);
    const rlimit cpu{secs, secs + 1};
    limited = limited && ::prlimit(pid, RLIMIT_CPU, &cpu, nullptr) == 0;
  }
  if (!limited) {
    const int err = errno;
    helper.Kill();
    return tl::unexpected(FromErrno(err, "limit helper"));
  }
  return helper;
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, kNoProcess)), link_(std::move(other.link_)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) collect(true, std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, kNoProcess);
    link_ = std::move(other.link_);
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0) collect(true, std::chrono::milliseconds(0));
}

std::string HelperProcess::Kill() { return collect(true, std::chrono::milliseconds(0)); }

std::string HelperProcess::Reap(std::chrono::milliseconds within) { return collect(false, within); }

std::string HelperProcess::collect(bool kill, std::chrono::milliseconds within) {
  if (pid_ <= 0) return "ended";
  const pid_t pid = std::exchange(pid_, kNoProcess);
  link_ = Channel(SocketHandle());
  int status = 0;
  if (!kill) {
    const auto until = Clock::now() + within;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return describe(status);
      if (r < 0 && errno != EINTR) return "ended";
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "ended";
  }
  return describe(status);
}

bool IsHelper() { return EnvText(kHelperVariable) == "1"; }

Result<Channel> ParentLink() {
  struct stat st {};
  if (!IsHelper() || ::fstat(kChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return Fail("not started as a helper");
  }
  ::fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
  // The spawn passes only what a helper keeps, but a spawn that is intercepted (a sanitizer's
  // runtime) may pass the parent's whole environment, tokens and all: drop the rest here too.
  std::vector<std::string> drop;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    if (!helperKeeps(name)) drop.emplace_back(name);
  }
  for (const std::string& name : drop) ::unsetenv(name.c_str());
#ifdef M_ARENA_MAX
  // Every malloc arena reserves its own stretch of address space; two keep the helper's address
  // space close to what it really uses, which its limit counts.
  mallopt(M_ARENA_MAX, 2);
#endif
  return Channel(SocketHandle(kChannelFd));
}

double ProcessorSeconds() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace brevanto::platform
