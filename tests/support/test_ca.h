// A certificate authority of the test's own making that the system trusts for the life of the
// object, the way a person's computer trusts one, and a TLS server on loopback with a certificate
// it signed for "localhost" that hands each connection on to a plain port (the cloud double's).
//
// On Linux the authority's certificate is what SSL_CERT_FILE names meanwhile, and OpenSSL reads
// it from there. Windows reads the user's trusted roots when a process starts: so there the
// authority goes into the user's "ROOT" store, the test runs again in a child process, whose
// outcome is the test's, and comes out of the store after; Here() is false in the parent, which
// returns:
//
//   const testkit::TrustedTestCA ca;
//   if (!ca.Here()) return;
//   testkit::TLSFront front(ca, cloud.Port());
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/env.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

class TrustedTestCA {
 public:
  enum class Trust {
    System,  // trusted as described above
    None,    // made, and known to no one: for a server no client may trust
  };
  explicit TrustedTestCA(Trust trust = Trust::System);
  ~TrustedTestCA();
  TrustedTestCA(const TrustedTestCA&) = delete;
  TrustedTestCA& operator=(const TrustedTestCA&) = delete;

  bool Here() const { return here_; }

  // PEM texts: the authority's certificate, and the server's certificate and key.
  const std::string& AuthorityPEM() const { return authority_; }
  const std::string& ServerCertificatePEM() const { return serverCert_; }
  const std::string& ServerKeyPEM() const { return serverKey_; }

 private:
  void make();
  bool load(const std::string& dir);
  void save(const std::filesystem::path& dir) const;

  bool here_ = false;
  TempDir dir_;
  std::string authority_;
  std::string serverCert_;
  std::string serverKey_;
  std::unique_ptr<ScopedEnv> certFile_;
};

// TLS on 127.0.0.1 (a free port) for the host name "localhost", with the certificate of `ca`: each
// connection, once its handshake is done, is joined to a new connection to `plainPort` on
// 127.0.0.1, and bytes go both ways until either side ends.
class TLSFront {
 public:
  TLSFront(const TrustedTestCA& ca, int plainPort);
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  int Port() const;
  // "https://localhost:PORT".
  std::string URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::testkit
