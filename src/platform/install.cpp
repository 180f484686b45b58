// The parts of installing that are the same on every system: where the program runs from
// compared with the install folder, and whether an installed copy is already the program.
#include <string>

#include "platform/files.h"
#include "platform/install.h"
#include "platform/install_internal.h"
#include "platform/path_utf8.h"
#include "platform/text.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

bool install_internal::SameContent(const fs::path& a, const fs::path& b) {
  const auto sa = Stat(a);
  const auto sb = Stat(b);
  if (!sa || !sb || sa->type != FileType::Regular || sb->type != FileType::Regular ||
      sa->size != sb->size || sa->mode != sb->mode) {
    return false;
  }
  auto fa = ReadOnlyFile::Open(a, ReadOnlyFile::Opening::Plain);
  auto fb = ReadOnlyFile::Open(b, ReadOnlyFile::Opening::Plain);
  if (!fa || !fb) return false;
  std::string ba(1 << 16, '\0');
  std::string bb(1 << 16, '\0');
  for (;;) {
    auto na = fa->Read(ba.data(), ba.size());
    if (!na) return false;
    // The second file is read until it has given as much as the first, which a read may not do
    // at once.
    size_t got = 0;
    while (got < *na) {
      auto nb = fb->Read(bb.data() + got, *na - got);
      if (!nb || *nb == 0) return false;
      got += *nb;
    }
    if (*na == 0) {
      char extra = 0;
      auto more = fb->Read(&extra, 1);
      return more && *more == 0;
    }
    if (ba.compare(0, *na, bb, 0, got) != 0) return false;
  }
}

fs::path installDir() {
  auto dir = install_internal::InstallFolder();
  return dir ? *dir : fs::path();
}

bool OutsideInstallDir(const std::string& program, const fs::path& dir) {
  if (dir.empty()) return true;
  const fs::path folder = PathFromUTF8(program).parent_path();
  // One folder may be written in more than one way: the system names the running program by its
  // real path, while the install folder is built from the environment, which may pass through
  // links (a home under /home that is a link to /var/home), short 8.3 names or a mapped drive.
  // Only the folders themselves tell whether they are one; text decides only when one of them
  // cannot be examined.
  const auto here = Stat(folder);
  const auto there = Stat(dir);
  if (here && there) return here->device != there->device || here->inode != there->inode;
  if (here) return true;  // no install folder yet, so nothing runs from it
  return FoldCase(PathToUTF8(folder)) != FoldCase(PathToUTF8(dir));
}

Location InstallLocation() {
  auto program = install_internal::ProgramPath();
  if (!program) return {};
  const std::string text = PathToUTF8(*program);
  return Location{text, OutsideInstallDir(text, installDir())};
}

Result<fs::path> SelfInstall() {
  auto done = InstallProgram();
  if (!done) return tl::unexpected(done.error());
  return done->program;
}

}  // namespace brevanto::platform
