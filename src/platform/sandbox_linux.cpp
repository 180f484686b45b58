// LockDown on Linux: no new privileges and a seccomp filter that lets through only what decoding
// an image in memory and answering over the channel need.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/helper.h"

namespace brevanto::platform {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#define BREVANTO_NO_SECCOMP 1
#endif

#ifndef BREVANTO_NO_SECCOMP

// Memory, threads and their locks, time, the channel and the handed-over file (both already
// open), and ending. Nothing here opens a path or makes a socket, so writing reaches only what is
// already open: the channel and the null device. (newfstatat, which the C library's fstat uses,
// takes a path too, but only reads an entry's size and times.)
const std::vector<long>& allowed() {
  static const std::vector<long> calls = {
    SYS_read,
    SYS_write,
    SYS_readv,
    SYS_writev,
    SYS_pread64,
    SYS_lseek,
    SYS_close,
    SYS_fstat,
    SYS_newfstatat,
    SYS_recvmsg,
    SYS_recvfrom,
    SYS_sendmsg,
    SYS_sendto,
    SYS_ppoll,
    SYS_fcntl,
    SYS_dup,
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_mmap,
    SYS_munmap,
    SYS_mprotect,
    SYS_mremap,
    SYS_madvise,
    SYS_brk,
    SYS_futex,
    SYS_set_robust_list,
    SYS_get_robust_list,
    SYS_rseq,
    SYS_sched_yield,
    SYS_sched_getaffinity,
    SYS_membarrier,
    SYS_getpid,
    SYS_gettid,
    SYS_getuid,
    SYS_geteuid,
    SYS_getgid,
    SYS_getegid,
    SYS_clock_gettime,
    SYS_clock_getres,
    SYS_gettimeofday,
    SYS_nanosleep,
    SYS_clock_nanosleep,
    SYS_getrandom,
    SYS_getrusage,
    SYS_prlimit64,
    SYS_sysinfo,
    SYS_uname,
    SYS_rt_sigprocmask,
    SYS_rt_sigaction,
    SYS_rt_sigreturn,
    SYS_sigaltstack,
    SYS_restart_syscall,
    SYS_exit,
    SYS_exit_group,
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers test whether memory is readable by writing it into a pipe of their own.
    SYS_pipe2,
#endif
  };
  return calls;
}

constexpr uint32_t errnoAction(int err) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
}

#endif

}  // namespace

Result<void> LockDown() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return tl::unexpected(FromErrno(errno, "no new privileges"));
  }
#ifdef BREVANTO_NO_SECCOMP
  return {};
#else
  std::vector<sock_filter> f;
  const auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  const auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    f.push_back(BPF_JUMP(code, k, jt, jf));
  };
  const uint32_t deny = errnoAction(EPERM);
  // Another architecture's numbers mean other calls: refuse them all.
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 numbering of the same calls.
  jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1);
  stmt(BPF_RET | BPF_K, deny);
#endif
  for (long nr : allowed()) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  // New threads, never new processes.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
  jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  stmt(BPF_RET | BPF_K, deny);
  // clone3's flags sit behind a pointer the filter cannot read; "not there" makes the C library
  // fall back to clone.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1);
  stmt(BPF_RET | BPF_K, errnoAction(ENOSYS));
  // Signals to itself only (abort, a thread's own signals).
  const auto self = static_cast<uint32_t>(::getpid());
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
  jump(BPF_JMP | BPF_JEQ | BPF_K, self, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  stmt(BPF_RET | BPF_K, deny);
  stmt(BPF_RET | BPF_K, deny);

  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  // Every thread of the process at once, the ones the libraries have started already included.
  // The speculative-store mitigation that a filter turns on by default would slow every decode
  // down and guard nothing: a worker holds no secret of its own, and what it decodes came from
  // the file it was handed.
  unsigned flags = SECCOMP_FILTER_FLAG_TSYNC;
#ifdef SECCOMP_FILTER_FLAG_SPEC_ALLOW
  flags |= SECCOMP_FILTER_FLAG_SPEC_ALLOW;
#endif
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) != 0) {
    return tl::unexpected(FromErrno(errno, "seccomp"));
  }
  return {};
#endif
}

}  // namespace brevanto::platform
