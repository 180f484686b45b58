#include "support/test_ca.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
// wincrypt.h names some of OpenSSL's types as macros of its own.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#endif

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "support/process.h"

namespace brevanto::testkit {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

#ifdef _WIN32
// Set in the child that a Windows test starts: the folder with the authority's files.
constexpr const char* kChildCA = "BREVANTO_TEST_CA";
#endif

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `name`, signed by `signerKey` as `issuer` (itself when null),
// valid from an hour ago for a day.
Cert certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* signerKey,
                 const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Brevanto tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), signer, nid, value);
  X509_sign(cert.get(), signerKey, EVP_sha256());
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

#ifdef _WIN32
std::string derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

HCERTSTORE userRoots() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

// Adds the certificate to the user's trusted roots, or takes it out again; false when the store
// would not.
bool trustAsRoot(const std::string& der, bool trust) {
  HCERTSTORE roots = userRoots();
  if (roots == nullptr) return false;
  PCCERT_CONTEXT added = nullptr;
  bool ok = CertAddEncodedCertificateToStore(
                roots, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added) != FALSE;
  // Taking it out: the copy in the store is found through the one just put back in its place.
  if (ok && !trust)
    ok = CertDeleteCertificateFromStore(added) != FALSE;
  else if (added != nullptr)
    CertFreeCertificateContext(added);
  CertCloseStore(roots, 0);
  return ok;
}
#endif

}  // namespace

TrustedTestCA::TrustedTestCA(Trust trust) {
  if (trust == Trust::None) {
    make();
    here_ = true;
    return;
  }
#ifdef _WIN32
  if (const auto dir = GetEnv(kChildCA)) {
    here_ = load(*dir);
    if (!here_) ADD_FAILURE() << "The test authority's files in " << *dir << " cannot be read.";
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    ADD_FAILURE() << "A test authority can be trusted only inside a test.";
    return;
  }
  make();
  save(dir_.Path());
  const std::string der = derOf(authority_);
  if (!trustAsRoot(der, true)) {
    ADD_FAILURE() << "The test authority cannot be added to the user's trusted roots.";
    return;
  }
  auto env = Environment();
  env[kChildCA] = U8Text(dir_.Path());
  const auto out = dir_ / "out";
  std::filesystem::create_directories(out);
  {
    Child child(U8Text(ThisProgram()),
                {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                env, dir_.Path(), out);
    const int status = child.Wait(std::chrono::seconds(60));
    if (status != 0) {
      ADD_FAILURE() << "The test with the authority trusted failed (status " << status << "):\n"
                    << child.Stdout() << child.Stderr();
    }
  }
  if (!trustAsRoot(der, false)) {
    ADD_FAILURE() << "The test authority cannot be taken out of the user's trusted roots.";
  }
#else
  make();
  save(dir_.Path());
  certFile_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", dir_ / "authority.pem");
  here_ = true;
#endif
}

TrustedTestCA::~TrustedTestCA() = default;

void TrustedTestCA::make() {
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert ca = certificate(caKey.get(), "Brevanto Test Authority", nullptr, caKey.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert server = certificate(key.get(), "localhost", ca.get(), caKey.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "DNS:localhost"},
                             {NID_authority_key_identifier, "keyid"}});
  authority_ = pemOf(ca.get());
  serverCert_ = pemOf(server.get());
  serverKey_ = pemOf(key.get());
}

void TrustedTestCA::save(const std::filesystem::path& dir) const {
  std::ofstream(dir / "authority.pem", std::ios::binary) << authority_;
  std::ofstream(dir / "server.pem", std::ios::binary) << serverCert_;
  std::ofstream(dir / "server.key", std::ios::binary) << serverKey_;
}

bool TrustedTestCA::load(const std::string& dir) {
  const auto d = U8Path(dir);
  authority_ = ReadFile(d / "authority.pem");
  serverCert_ = ReadFile(d / "server.pem");
  serverKey_ = ReadFile(d / "server.key");
  return !authority_.empty() && !serverCert_.empty() && !serverKey_.empty();
}

struct TLSFront::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint upstream;
  int port = 0;
  std::thread thread;

  // One client's connection and its twin to the plain port.
  struct Pipe : std::enable_shared_from_this<Pipe> {
    Pipe(asio::io_context& io, ssl::context& tls) : secure(tcp::socket(io), tls), plain(io) {}
    ssl::stream<tcp::socket> secure;
    tcp::socket plain;
    std::array<char, 16384> in{};   // from the client
    std::array<char, 16384> out{};  // to the client

    void End() {
      boost::system::error_code ec;
      secure.lowest_layer().close(ec);
      plain.close(ec);
    }
    void FromClient() {
      secure.async_read_some(asio::buffer(in), [p = shared_from_this()](auto ec, size_t n) {
        if (ec) return p->End();
        asio::async_write(p->plain, asio::buffer(p->in, n), [p](auto ec2, size_t) {
          if (ec2) return p->End();
          p->FromClient();
        });
      });
    }
    void ToClient() {
      plain.async_read_some(asio::buffer(out), [p = shared_from_this()](auto ec, size_t n) {
        if (ec) return p->End();
        asio::async_write(p->secure, asio::buffer(p->out, n), [p](auto ec2, size_t) {
          if (ec2) return p->End();
          p->ToClient();
        });
      });
    }
  };

  void Accept() {
    auto pipe = std::make_shared<Pipe>(io, tls);
    acceptor.async_accept(pipe->secure.lowest_layer(), [this, pipe](auto ec) {
      if (ec) return;
      Accept();
      pipe->secure.async_handshake(ssl::stream_base::server, [this, pipe](auto ec2) {
        if (ec2) return pipe->End();
        pipe->plain.async_connect(upstream, [pipe](auto ec3) {
          if (ec3) return pipe->End();
          pipe->FromClient();
          pipe->ToClient();
        });
      });
    });
  }
};

TLSFront::TLSFront(const TrustedTestCA& ca, int plainPort) : impl_(std::make_unique<Impl>()) {
  auto& tls = impl_->tls;
  boost::system::error_code ec;
  tls.use_certificate_chain(asio::buffer(ca.ServerCertificatePEM()), ec);
  if (!ec) tls.use_private_key(asio::buffer(ca.ServerKeyPEM()), ssl::context::pem, ec);
  EXPECT_FALSE(ec) << "the test server's certificate: " << ec.message();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  impl_->upstream = tcp::endpoint(loopback, static_cast<uint16_t>(plainPort));
  const tcp::endpoint ep(loopback, 0);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(16, ec);
  EXPECT_FALSE(ec) << "the test server's port: " << ec.message();
  if (ec) return;
  impl_->port = a.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TLSFront::~TLSFront() {
  // The connections end with their I/O context, after the thread that runs it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TLSFront::Port() const { return impl_->port; }

std::string TLSFront::URL() const { return "https://localhost:" + std::to_string(Port()); }

}  // namespace brevanto::testkit
