// The certificate authorities the system trusts, for the TLS that OpenSSL does (the relay).
#pragma once

#include <openssl/types.h>

#include "base/result.h"

namespace brevanto::platform {

// Adds the system's trusted root certificates to an OpenSSL store: OpenSSL's own default places
// on Linux (SSL_CERT_FILE and SSL_CERT_DIR when set); on Windows, where OpenSSL finds nothing by
// itself, the certificates of the current user's "ROOT" store, which holds the computer's roots
// too. Windows reads that store when a process starts: a root added later is seen by the next
// process.
Result<void> AddSystemRoots(X509_STORE* store);

}  // namespace brevanto::platform
