// Credential protection without an OS secret store: AES-256-GCM under a random key that only the
// user can read. The stored text is "enc1:" + base64url(nonce 12 · ciphertext · tag 16).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "base/random.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "enc1:";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

fs::path keyPath(const fs::path& dataDir) { return dataDir / "secret.key"; }

Result<std::string> readKey(const fs::path& dataDir) {
  auto key = ReadWholeFile(keyPath(dataDir));
  if (!key) return key;
  if (key->size() != kKeyBytes) {
    return Fail(keyPath(dataDir).string() + ": not a key of " + std::to_string(kKeyBytes) +
                " bytes");
  }
  return key;
}

// Makes the key file at the first protection. The key is written in full and flushed under a
// temporary name, then linked to its real name, which never replaces anything: a power cut leaves
// no key or the whole key, never a partial one that would lose every value protected under it,
// and a race between two processes is settled by the link (the loser reads the winner's key). A
// key file of the wrong length cannot have unprotected anything, so it is replaced rather than
// allowed to stop every later save.
Result<std::string> readOrCreateKey(const fs::path& dataDir) {
  auto key = readKey(dataDir);
  if (key) return key;
  const fs::path path = keyPath(dataDir);
  const std::string fresh = RandomBytes(kKeyBytes);
  if (key.error().code != Errc::NotFound) {
    auto raw = ReadWholeFile(path);
    if (!raw) return key;
    if (auto w = ReplaceFileDurably(path, fresh); !w) return tl::unexpected(w.error());
    return fresh;
  }
  fs::path tmp = path;
  tmp += "." + RandomToken(6) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(FromErrno(errno, "create " + tmp.string()));
  auto written = WriteAll(fd, fresh, tmp);
  if (written && ::fsync(fd) != 0) {
    written = tl::unexpected(FromErrno(errno, "sync " + tmp.string()));
  }
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return tl::unexpected(written.error());
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return readKey(dataDir);
    return tl::unexpected(FromErrno(err, "create " + path.string()));
  }
  if (auto synced = SyncDir(dataDir); !synced) return tl::unexpected(synced.error());
  return fresh;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

auto* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const auto* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool IsProtected(std::string_view stored) { return stored.starts_with(kPrefix); }

Result<std::string> ProtectSecret(const fs::path& dataDir, std::string_view plain) {
  auto key = readOrCreateKey(dataDir);
  if (!key) return key;
  std::string nonce = RandomBytes(kNonceBytes);
  std::string out = nonce;
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceBytes, &len, bytes(plain),
                        static_cast<int>(plain.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceBytes + total, &len) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          bytes(out) + kNonceBytes + plain.size()) == 1;
  if (!ok) return Fail("protect: encryption failed");
  return std::string(kPrefix) + Base64URL(out);
}

Result<std::string> UnprotectSecret(const fs::path& dataDir, std::string_view stored) {
  if (!IsProtected(stored)) return std::string(stored);
  std::string raw;
  if (!DecodeBase64URL(stored.substr(kPrefix.size()), raw) ||
      raw.size() < kNonceBytes + kTagBytes) {
    return Fail("unprotect: malformed protected value");
  }
  auto key = readKey(dataDir);
  if (!key) return FailWrapped("unprotect", key.error());
  const size_t cipherLen = raw.size() - kNonceBytes - kTagBytes;
  std::string plain(cipherLen, '\0');
  std::string tag = raw.substr(kNonceBytes + cipherLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(raw)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(raw) + kNonceBytes,
                        static_cast<int>(cipherLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) == 1;
  if (!ok) return Fail("unprotect: the value does not match the key in secret.key");
  return plain;
}

}  // namespace brevanto::platform
