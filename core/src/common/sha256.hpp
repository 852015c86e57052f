// SHA-256 without keeping a crypto library resident: the kernel's hash through an AF_ALG socket
// where the kernel offers one, else libcrypto, loaded only for the call that needs it and
// initialised without reading a configuration file (OPENSSL_CONF in the environment is ignored).
#pragma once

#include <string>

#include "common/result.hpp"

namespace tessarine {

class Cancel;

enum class HashBackend {
  Any,      // the kernel's when it has one, else the library
  Kernel,   // AF_ALG only
  Library,  // libcrypto only
};

// The digest of everything read from `fd` from its current offset to its end, as 64 lower-case
// hexadecimal digits. With `cancel`, looked at before each chunk read: once it is set, the
// digest stops there with ECANCELED ("Operation canceled (os error 125)").
Result<std::string> sha256_fd(int fd, HashBackend backend = HashBackend::Any,
                              const Cancel* cancel = nullptr);

}  // namespace tessarine
