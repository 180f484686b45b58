#include "platform/tls_roots.h"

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

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/win32_support.h"

namespace brevanto::platform {

Result<void> AddSystemRoots(X509_STORE* store) {
  HCERTSTORE roots =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (roots == nullptr) {
    return tl::unexpected(FromWin32(GetLastError(), "cannot open the system's trusted roots"));
  }
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    // One that OpenSSL cannot read, or has already (the store may list a root twice), is left out.
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // The errors of the certificates left out are no one's concern later.
  ERR_clear_error();
  CertCloseStore(roots, 0);
  return {};
}

}  // namespace brevanto::platform
