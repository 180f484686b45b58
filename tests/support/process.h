// Runs the program under test as a child process with its own environment, capturing standard
// output and standard error in files.
#pragma once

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

// The test program that is running.
std::filesystem::path ThisProgram();

// This process's number, which differs between test programs that run at the same time.
int ProcessId();

// Whether this Windows test program runs under Wine rather than Windows: for the few checks Wine
// cannot answer (a loopback peer's process, symbolic links), which a test then skips with its
// reason.
bool RunningUnderWine();

// A child process, killed when the object ends if it still runs. Its environment is `env` only
// (on Windows, plus SystemRoot when `env` lacks it: Windows' own libraries need it to load).
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
        const std::filesystem::path& outDir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the process was started.
  bool Started() const;

  // Asks the child to quit as a user would: SIGINT on Linux, Ctrl+Break on Windows.
  void Interrupt();
  // Ends the child at once.
  void Kill();
#ifndef _WIN32
  void Signal(int sig);
#endif

  // The exit status (128 + the signal's number for a child ended by a signal on Linux), or -1
  // when the child did not end within the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle
  unsigned long id_ = 0;
#else
  int pid_ = -1;
#endif
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace brevanto::testkit
