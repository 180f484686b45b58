// Runs the program under test as a child process with its own environment, capturing standard
// output and standard error in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto::testkit {

// Waits until pred holds or the time is up; returns pred's last value.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a change during the final sleep, and makes a limit of
  // 0 still test once.
  return pred();
}

class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
        const std::filesystem::path& outDir)
      : out_(outDir / "stdout"), err_(outDir / "stderr") {
    std::vector<std::string> envText;
    // The map is the child's whole environment; a variable of the test process reaches it only
    // when listed here.
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      // The output files are already open, so a relative outDir counts from the test's folder,
      // while a relative exe counts from cwd. _exit skips the exit handlers and buffered output
      // copied from the test process.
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
  ~Child() {
    if (pid_ > 0 && !exited_) {
      // SIGKILL cannot be caught, and the Wait after it collects the child so that no zombie stays
      // behind.
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when the child did not end within the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // A collected process id may be given to another process, so waitpid is not called again and
    // the stored status is returned.
    if (exited_) return status_;
    const bool done = WaitFor(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137, as shells
            // report it.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            exited_ = true;
          }
          return exited_;
        },
        limit);
    // After -1 the child is still running, and Wait can be called again.
    return done ? status_ : -1;
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace brevanto::testkit
