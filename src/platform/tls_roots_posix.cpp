#include "platform/tls_roots.h"

#include <openssl/x509_vfy.h>

namespace brevanto::platform {

Result<void> AddSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    return Fail("cannot read the system's trusted certificates");
  }
  return {};
}

}  // namespace brevanto::platform
