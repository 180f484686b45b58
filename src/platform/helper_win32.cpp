// Helper processes on Windows: the helper is this program started again, suspended, put in a
// job object of its own (its memory and processor time limited, no processes of its own, ended
// when the job's last handle closes, so never outliving this process) and only then let run.
// The link is a named pipe of which the helper inherits one end and nothing else; files are
// handed over by duplicating their handles into the helper.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "base/env.h"
#include "base/random.h"
#include "platform/helper.h"
#include "platform/helper_internal.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperVariable = "BREVANTO_HELPER";
// The value of the helper's end of the link, in decimal.
constexpr const char* kLinkVariable = "BREVANTO_HELPER_LINK";
// What of the environment a helper keeps: what the system's own libraries look up.
constexpr const wchar_t* kKeptVariables[] = {L"SystemRoot", L"SystemDrive", L"windir",
                                             L"NUMBER_OF_PROCESSORS", L"PROCESSOR_ARCHITECTURE"};
constexpr DWORD kPipeBuffer = 64 * 1024;
// How often a wait for the helper looks at the memory it has committed.
constexpr auto kMemoryCheck = std::chrono::milliseconds(20);
// The exit code a helper ended by its parent gets, and how long its end is waited for.
constexpr UINT kKilledCode = 0xDEAD;
constexpr DWORD kEndWaitMs = 5000;

// A header: the message's length, then the value of a handle duplicated into the receiver
// (zero for none), both little-endian.
constexpr size_t kHeaderBytes = helper_internal::kLengthBytes + 8;

std::wstring helperProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Milliseconds left until `until` for a wait, at most `slice`.
DWORD waitMs(Clock::time_point until, std::chrono::milliseconds slice) {
  if (until == Clock::time_point::max()) return static_cast<DWORD>(slice.count());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count() + 1, slice.count()));
}

bool closedByPeer(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

// The memory a process has committed for itself, which is what a job's memory limit counts.
uint64_t committed(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                              sizeof pmc)) {
    return 0;
  }
  return std::max<uint64_t>(pmc.PrivateUsage, pmc.PagefileUsage);
}

std::string describe(DWORD code, bool killed, bool overLimit) {
  if (killed) return "was killed";
  if (overLimit) return "was ended for going over its memory limit";
  if (code == ERROR_NOT_ENOUGH_QUOTA) return "was ended for using up its processor time";
  if (code >= 0xC0000000) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return std::string("crashed with exception ") + hex;
  }
  return "exited with status " + std::to_string(code);
}

// Reads exactly n bytes, or nothing when the time ran out first. Meanwhile the parent's end
// ends a helper whose memory has gone over its limit, which a job holds on Windows itself but
// not everywhere the program runs.
Result<bool> readExactly(HANDLE pipe, HANDLE peer, int64_t limit, bool& overLimit, char* buf,
                         size_t n, Clock::time_point until) {
  size_t got = 0;
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return tl::unexpected(FromWin32(::GetLastError(), "helper link"));
  while (got < n) {
    OVERLAPPED ov{};
    ov.hEvent = event.Get();
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1 << 20));
    if (!::ReadFile(pipe, buf + got, want, nullptr, &ov)) {
      const DWORD err = ::GetLastError();
      if (closedByPeer(err)) return Fail("helper link: closed by the other side");
      if (err != ERROR_IO_PENDING) return tl::unexpected(FromWin32(err, "helper link"));
      const bool watching = peer != kNoProcess && limit > 0;
      for (;;) {
        const DWORD slice = waitMs(until, watching ? kMemoryCheck : std::chrono::hours(1));
        if (::WaitForSingleObject(event.Get(), slice) == WAIT_OBJECT_0) break;
        if (watching && committed(peer) > static_cast<uint64_t>(limit)) {
          overLimit = true;
          ::TerminateProcess(peer, ERROR_NOT_ENOUGH_MEMORY);
        }
        if (until != Clock::time_point::max() && Clock::now() >= until) {
          ::CancelIoEx(pipe, &ov);
          break;
        }
      }
    }
    if (!::GetOverlappedResult(pipe, &ov, &read, TRUE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED) return false;
      if (closedByPeer(err)) return Fail("helper link: closed by the other side");
      return tl::unexpected(FromWin32(err, "helper link"));
    }
    if (read == 0) return Fail("helper link: closed by the other side");
    got += read;
  }
  return true;
}

Result<void> writeAll(HANDLE pipe, std::string_view data) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return tl::unexpected(FromWin32(::GetLastError(), "helper link"));
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.Get();
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(pipe, data.data(), want, nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      const DWORD err = ::GetLastError();
      if (closedByPeer(err)) return Fail("helper link: closed by the other side");
      return tl::unexpected(FromWin32(err, "helper link"));
    }
    if (!::GetOverlappedResult(pipe, &ov, &written, TRUE)) {
      const DWORD err = ::GetLastError();
      if (closedByPeer(err)) return Fail("helper link: closed by the other side");
      return tl::unexpected(FromWin32(err, "helper link"));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<void> Channel::Send(std::string_view bytes, const ReadOnlyFile* file) {
  if (bytes.size() > kMaxMessage) return Fail("helper link: message too large");
  uint64_t remote = 0;
  if (file != nullptr) {
    if (peer_ == kNoProcess) return Fail("helper link: only the parent hands files over");
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), file->file_.Native(), peer_, &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return tl::unexpected(FromWin32(::GetLastError(), "helper link: hand over the file"));
    }
    remote = reinterpret_cast<uintptr_t>(dup);
  }
  unsigned char header[kHeaderBytes];
  helper_internal::PutLittleEndian(header, bytes.size(), helper_internal::kLengthBytes);
  helper_internal::PutLittleEndian(header + helper_internal::kLengthBytes, remote, 8);
  std::string frame(reinterpret_cast<const char*>(header), sizeof header);
  frame.append(bytes);
  auto sent = writeAll(pipe_.Native(), frame);
  if (!sent && remote != 0) {
    // Not received, so the helper will never close it: close it there from here.
    ::DuplicateHandle(peer_, reinterpret_cast<HANDLE>(remote), nullptr, nullptr, 0, FALSE,
                      DUPLICATE_CLOSE_SOURCE);
  }
  return sent;
}

Result<std::optional<Channel::Message>> Channel::Receive(Clock::time_point until) {
  unsigned char header[kHeaderBytes];
  auto got = readExactly(pipe_.Native(), peer_, memoryLimit_, overLimit_,
                         reinterpret_cast<char*>(header), kHeaderBytes, until);
  if (!got) return tl::unexpected(got.error());
  if (!*got) return std::nullopt;
  const uint64_t n = helper_internal::GetLittleEndian(header, helper_internal::kLengthBytes);
  const uint64_t handle =
      helper_internal::GetLittleEndian(header + helper_internal::kLengthBytes, 8);
  // Owned from here on, whatever follows. Only the helper takes files: a value from the helper
  // would name nothing (or something else) in the parent.
  std::optional<ReadOnlyFile> file;
  if (handle != 0 && peer_ == kNoProcess) {
    FileHandle owned(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)));
    BY_HANDLE_FILE_INFORMATION bhfi{};
    if (::GetFileType(owned.Native()) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandle(owned.Native(), &bhfi) &&
        (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      FileInfo info;
      info.type = FileType::Regular;
      info.size = (uint64_t{bhfi.nFileSizeHigh} << 32) | bhfi.nFileSizeLow;
      info.device = bhfi.dwVolumeSerialNumber;
      info.inode = (uint64_t{bhfi.nFileIndexHigh} << 32) | bhfi.nFileIndexLow;
      file.emplace(ReadOnlyFile(std::move(owned), info));
    }
  }
  return helper_internal::ReadBody(n, std::move(file), [&](char* buf, size_t size) {
    return readExactly(pipe_.Native(), peer_, memoryLimit_, overLimit_, buf, size, until);
  });
}

Result<HelperProcess> HelperProcess::Start(const std::vector<std::string>& args,
                                           const HelperLimits& limits) {
  if (IsHelper()) return Fail("start helper: a helper starts no helpers");
  const std::wstring program = helperProgram();
  if (program.empty()) return tl::unexpected(FromWin32(::GetLastError(), "start helper"));

  // A pipe of a name nobody can guess, of which only one instance can ever exist, and whose
  // other end this process opens at once: nobody else can take the helper's place on it.
  const std::wstring name = L"\\\\.\\pipe\\brevanto-helper-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            WideFromUTF8(RandomToken(16));
  FileHandle mine(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (mine.Native() == INVALID_HANDLE_VALUE || mine.Native() == nullptr) {
    (void)mine.Release();
    return tl::unexpected(FromWin32(::GetLastError(), "start helper: link"));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle theirs(::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!theirs.Valid()) return tl::unexpected(FromWin32(::GetLastError(), "start helper: link"));

  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return tl::unexpected(FromWin32(::GetLastError(), "limit helper"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  auto& basic = info.BasicLimitInformation;
  // Ended with the job's last handle (this process's, however it ends); a crash ends it at once
  // instead of waiting for a report dialog; and it starts no process of its own.
  basic.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                     JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  basic.ActiveProcessLimit = 1;
  if (limits.memoryBytes > 0) {
    basic.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memoryBytes);
  }
  if (limits.cpuSeconds > 0) {
    basic.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
    basic.PerProcessUserTimeLimit.QuadPart = int64_t{limits.cpuSeconds} * 10'000'000;
  }
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof info)) {
    return tl::unexpected(FromWin32(::GetLastError(), "limit helper"));
  }

  StartOptions options;
  options.hidden = true;
  options.onlyThisEnvironment = true;
  for (const wchar_t* kept : kKeptVariables) {
    wchar_t value[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(kept, value, MAX_PATH);
    if (n > 0 && n < MAX_PATH) options.environment.emplace_back(kept, std::wstring(value, n));
  }
  options.environment.emplace_back(WideFromUTF8(kHelperVariable), L"1");
  options.environment.emplace_back(WideFromUTF8(kLinkVariable),
                                   std::to_wstring(reinterpret_cast<uintptr_t>(theirs.Get())));
  options.inherit = {theirs.Get()};
  // Suspended until it is in the job, so not one instruction runs unlimited; a process group of
  // its own keeps a console's Ctrl-C from it.
  options.flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  std::vector<std::wstring> argv{program};
  for (const auto& a : args) argv.push_back(WideFromUTF8(a));
  auto started = StartProgram(program, argv, options);
  if (!started) return FailWrapped("start helper", started.error());
  theirs.Reset();
  if (!::AssignProcessToJobObject(job.Get(), started->process.Get())) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(started->process.Get(), kKilledCode);
    return tl::unexpected(FromWin32(err, "limit helper"));
  }
  ::ResumeThread(started->thread.Get());

  HANDLE process = started->process.Release();
  HelperProcess helper(process, Channel(std::move(mine), process, limits.memoryBytes));
  helper.job_ = job.Release();
  return helper;
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, kNoProcess)),
      link_(std::move(other.link_)),
      job_(std::exchange(other.job_, nullptr)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ != kNoProcess) collect(true, std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, kNoProcess);
    link_ = std::move(other.link_);
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  if (pid_ != kNoProcess) collect(true, std::chrono::milliseconds(0));
}

std::string HelperProcess::Kill() { return collect(true, std::chrono::milliseconds(0)); }

std::string HelperProcess::Reap(std::chrono::milliseconds within) { return collect(false, within); }

std::string HelperProcess::collect(bool kill, std::chrono::milliseconds within) {
  if (pid_ == kNoProcess) return "ended";
  const OwnedHandle process(std::exchange(pid_, kNoProcess));
  OwnedHandle job(std::exchange(job_, nullptr));
  const bool overLimit = link_.overLimit();
  link_ = Channel(FileHandle(), kNoProcess, 0);
  bool killed = false;
  if (kill ||
      ::WaitForSingleObject(process.Get(), static_cast<DWORD>(within.count())) != WAIT_OBJECT_0) {
    // A helper that has ended already keeps the code it ended with.
    killed = ::TerminateProcess(process.Get(), kKilledCode) != 0;
    // Every wait is bounded: a helper the system is slow to end (Wine, in the middle of
    // reporting a crash) must not hold this process. Closing the job ends what is in it.
    if (::WaitForSingleObject(process.Get(), kEndWaitMs) != WAIT_OBJECT_0) {
      job.Reset();
      ::WaitForSingleObject(process.Get(), kEndWaitMs);
    }
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.Get(), &code)) return "ended";
  if (code == STILL_ACTIVE) return killed ? "was killed" : "ended";
  return describe(code, killed && code == kKilledCode, overLimit);
}

bool IsHelper() { return EnvText(kHelperVariable) == "1"; }

Result<Channel> ParentLink() {
  const std::string value = EnvText(kLinkVariable);
  if (!IsHelper() || value.empty()) return Fail("not started as a helper");
  uintptr_t raw = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return Fail("not started as a helper");
    raw = raw * 10 + static_cast<uintptr_t>(c - '0');
  }
  const auto pipe = reinterpret_cast<HANDLE>(raw);
  if (::GetFileType(pipe) != FILE_TYPE_PIPE) return Fail("not started as a helper");
  // Nothing this helper might start later should find its way to the link.
  ::SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  // A crash ends the helper at once, with no dialog or debugger for nobody to answer; the parent
  // tells what happened.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetEnvironmentVariableW(WideFromUTF8(kLinkVariable).c_str(), nullptr);
  return Channel(FileHandle(pipe), kNoProcess, 0);
}

Result<void> LockDown() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_DEFAULT, &raw)) {
    return tl::unexpected(FromWin32(::GetLastError(), "lock down"));
  }
  const OwnedHandle token(raw);
  // Every privilege removed for good, not merely disabled: none can be turned on again.
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenPrivileges, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenPrivileges, buf.data(), size, &size)) {
    return tl::unexpected(FromWin32(::GetLastError(), "lock down: privileges"));
  }
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    privileges->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
  }
  if (privileges->PrivilegeCount > 0 &&
      (!::AdjustTokenPrivileges(token.Get(), FALSE, privileges, 0, nullptr, nullptr) ||
       ::GetLastError() != ERROR_SUCCESS)) {
    return tl::unexpected(FromWin32(::GetLastError(), "lock down: privileges"));
  }
  // Low integrity: the user's files, folders, registry and processes can no longer be changed.
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID low = nullptr;
  if (!::AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &low)) {
    return tl::unexpected(FromWin32(::GetLastError(), "lock down: integrity"));
  }
  TOKEN_MANDATORY_LABEL tml{};
  tml.Label.Attributes = SE_GROUP_INTEGRITY;
  tml.Label.Sid = low;
  const BOOL lowered = ::SetTokenInformation(token.Get(), TokenIntegrityLevel, &tml,
                                             sizeof tml + ::GetLengthSid(low));
  const DWORD err = ::GetLastError();
  ::FreeSid(low);
  if (!lowered) return tl::unexpected(FromWin32(err, "lock down: integrity"));
  return {};
}

double ProcessorSeconds() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

}  // namespace brevanto::platform
