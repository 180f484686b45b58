// A named pipe in a file's place: opening it for reading waits until a writer comes, so code that
// opens it by mistake would wait for ever. ReturnsWithin runs such code with a time limit and,
// when the limit passes, plays the writer so that the code returns and the test can go on;
// afterwards it plays the writer a little longer for anything the code left waiting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/special_files.h"

namespace brevanto::testkit {

// Whether `f` returned within `limit`; a pipe at `pipe` is opened for writing after the limit.
template <class F>
bool ReturnsWithin(F f, const std::filesystem::path& pipe,
                   std::chrono::seconds limit = std::chrono::seconds(5)) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    f();
    done.set_value();
  });
  const bool inTime = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  t.join();
  // Code that `f` only handed the work to (a server's worker, say) may still wait on the pipe;
  // free it too, so that it can be stopped at the end of the test.
  for (int i = 0; i < 20; ++i) {
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return inTime;
}

}  // namespace brevanto::testkit
