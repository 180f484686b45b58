// The main of the test binaries whose thumbnail caches start render workers: the workers are the
// test binary itself started again, as in the real program. Their render understands a few
// test images of its own (files starting with kTestImage and a command) that make the worker
// fail the ways a broken decoder would, or probe what the worker may still do.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "previews/render_worker.h"
#include "support/render_worker_main.h"

namespace {

#ifndef _WIN32
std::string outcome(int rc) { return rc >= 0 ? "allowed" : std::strerror(errno); }
#endif

brevanto::Result<std::string> testRender(std::string_view bytes, std::string_view ext,
                                         std::string_view name,
                                         const brevanto::TakeShare& takeShare) {
  using brevanto::testkit::kTestImage;
  if (!bytes.starts_with(kTestImage)) return brevanto::RenderThumbnail(bytes, ext, name, takeShare);
  const std::string_view command = bytes.substr(kTestImage.size());
  if (command.starts_with("abort")) std::abort();
  if (command.starts_with("hang")) {
    std::atomic<uint64_t> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  if (command.starts_with("escape")) {
#ifdef _WIN32
    return brevanto::Fail("escape probes are written for Linux");
#else
    // What a decoder taken over by a hostile file would try first.
    const int file = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    std::string text = "open " + outcome(file);
    const int made = ::open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    text += "; create " + outcome(made);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    text += "; socket " + outcome(sock);
    const int child = ::fork();
    if (child == 0) ::_exit(0);
    text += "; fork " + outcome(child);
    // The parent's environment (its home, its tokens) stays with the parent.
    text += std::getenv("HOME") ? "; HOME set" : "; HOME unset";
    return brevanto::Fail(text);
#endif
  }
  if (command.starts_with("allocate")) {
    // More than the worker's address space may hold: a decoder that asks for it gets nothing.
    void* p = std::malloc(size_t{3} << 30);
    const bool got = p != nullptr;
    std::free(p);
    return brevanto::Fail(got ? "allocated" : "refused");
  }
  return brevanto::Fail("unknown test image");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == brevanto::kRenderWorkerOption) {
    return brevanto::RenderWorkerMain(&testRender);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
