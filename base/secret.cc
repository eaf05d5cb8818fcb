#include "base/secret.h"

#include <openssl/crypto.h>

namespace base {

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // OpenSSL's comparison reads every byte whatever it finds, and is kept from being optimised
  // into an early exit.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
