#include "support/sized_file.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace brevanto::testkit {

#ifdef _WIN32

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what) {
  throw std::runtime_error(std::string("cannot ") + what + " " + path.string() + ": error " +
                           std::to_string(GetLastError()));
}

}  // namespace

void MakeSizedFile(const std::filesystem::path& path, uint64_t size, int64_t mtimeNs) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(path, "create");
  bool ok = true;
  if (size > 0) {
    // Best effort: a file system without sparse files allocates the size instead.
    DWORD got = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    ok = SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) != 0;
  }
  if (ok && mtimeNs != 0) {
    // FILETIME counts 100 ns steps from 1601.
    const uint64_t ticks = static_cast<uint64_t>(mtimeNs / 100) + 116444736000000000ULL;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
  }
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(err);
    fail(path, "size or date");
  }
}

#else

void MakeSizedFile(const std::filesystem::path& path, uint64_t size, int64_t mtimeNs) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (ok && mtimeNs != 0) {
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(mtimeNs / 1'000'000'000), static_cast<long>(mtimeNs % 1'000'000'000)}};
    ok = ::futimens(fd, times) == 0;
  }
  const int err = errno;
  ::close(fd);
  if (!ok) {
    throw std::runtime_error("cannot size or date " + path.string() + ": " + std::strerror(err));
  }
}

#endif

}  // namespace brevanto::testkit
