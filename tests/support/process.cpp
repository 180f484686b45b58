#include "support/process.h"

#ifdef _WIN32
#include <windows.h>

#include "support/wide.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace brevanto::testkit {

#ifdef _WIN32

namespace {

// One argument as CommandLineToArgvW and the C runtime split it again: quoted when it holds a
// space, a tab or a quote, with backslashes doubled only before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

HANDLE openOutput(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::filesystem::path ThisProgram() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return std::filesystem::path(buf);
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool RunningUnderWine() {
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
             const std::filesystem::path& outDir)
    : out_(outDir / "stdout"), err_(outDir / "stderr") {
  std::wstring commandLine = quoteArgument(Widen(exe));
  for (const auto& a : args) commandLine += L" " + quoteArgument(Widen(a));

  // The block is sorted without regard to case, as Windows expects it.
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return _wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      vars;
  for (const auto& [k, v] : env) vars[Widen(k)] = Widen(v);
  if (!vars.contains(L"SystemRoot")) {
    wchar_t root[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (n > 0 && n < MAX_PATH) vars[L"SystemRoot"] = root;
  }
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';

  HANDLE out = openOutput(out_);
  HANDLE err = openOutput(err_);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);

  // Only the three standard handles reach the child, whatever else of the test is inheritable.
  HANDLE handles[] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                          sizeof handles, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = listed ? list : nullptr;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = cwd.wstring();
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP |
                         (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                     block.data(), dir.c_str(), &si.StartupInfo, &pi)) {
    process_ = pi.hProcess;
    id_ = pi.dwProcessId;
    CloseHandle(pi.hThread);
  }
  if (listed) DeleteProcThreadAttributeList(list);
  for (HANDLE h : handles) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

Child::~Child() {
  if (process_ != nullptr) {
    if (!exited_) {
      Kill();
      Wait();
    }
    CloseHandle(process_);
  }
}

bool Child::Started() const { return process_ != nullptr; }

void Child::Interrupt() {
  if (process_ != nullptr) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
}

void Child::Kill() {
  if (process_ != nullptr && !exited_) TerminateProcess(process_, 1);
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (exited_ || process_ == nullptr) return status_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  exited_ = true;
  return status_;
}

#else

std::filesystem::path ThisProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

int ProcessId() { return static_cast<int>(::getpid()); }

bool RunningUnderWine() { return false; }

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
             const std::filesystem::path& outDir)
    : out_(outDir / "stdout"), err_(outDir / "stderr") {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  pid_ = fork();
  if (pid_ == 0) {
    const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    Kill();
    Wait();
  }
}

bool Child::Started() const { return pid_ > 0; }

void Child::Interrupt() { Signal(SIGINT); }

void Child::Kill() { Signal(SIGKILL); }

void Child::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  const bool done = WaitFor(
      [&] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          exited_ = true;
        }
        return exited_;
      },
      limit);
  return done ? status_ : -1;
}

#endif

}  // namespace brevanto::testkit
