// Credential protection with the system's per-user data protection: the blob can be opened only
// by this Windows account (on this computer, or wherever its roaming profile goes), so no key
// file is needed. The stored text is "dpapi1:" + base64url(blob).
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include "base/random.h"
#include "platform/platform.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "dpapi1:";
// What the same settings file holds when it was written on Linux or a Mac: protected, but under
// a key file this system does not use.
constexpr std::string_view kKeyFilePrefix = "enc1:";

// Frees a blob the system allocated.
struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData != nullptr) ::LocalFree(blob.pbData);
  }
};

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

bool IsProtected(std::string_view stored) {
  return stored.starts_with(kPrefix) || stored.starts_with(kKeyFilePrefix);
}

Result<std::string> ProtectSecret(const fs::path& /*dataDir*/, std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  LocalBlob out;
  // No prompt ever: the agent runs in the background with nobody to answer one.
  if (!::CryptProtectData(&in, L"Brevanto", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
    return tl::unexpected(FromWin32(::GetLastError(), "protect"));
  }
  const std::string_view sealed(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return std::string(kPrefix) + Base64URL(sealed);
}

Result<std::string> UnprotectSecret(const fs::path& /*dataDir*/, std::string_view stored) {
  if (stored.starts_with(kKeyFilePrefix)) {
    return Fail("unprotect: the value was protected on another system");
  }
  if (!IsProtected(stored)) return std::string(stored);
  std::string raw;
  if (!DecodeBase64URL(stored.substr(kPrefix.size()), raw) || raw.empty()) {
    return Fail("unprotect: malformed protected value");
  }
  DATA_BLOB in = blobOf(raw);
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    return tl::unexpected(FromWin32(::GetLastError(), "unprotect"));
  }
  std::string plain(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  // The plain text stays in this process's memory only, not in the freed blob.
  ::SecureZeroMemory(out.blob.pbData, out.blob.cbData);
  return plain;
}

}  // namespace brevanto::platform
