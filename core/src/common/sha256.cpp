#include "common/sha256.hpp"

#include <dlfcn.h>
#include <linux/if_alg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/fd.hpp"

namespace tessarine {

namespace {

constexpr std::size_t DIGEST_SIZE = 32;
constexpr std::size_t CHUNK = 64 * 1024;
using Digest = std::array<unsigned char, DIGEST_SIZE>;

std::string hex(const Digest& digest) {
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char byte : digest)
    out += fmt::format("{:02x}", byte);
  return out;
}

// Reads `fd` to its end in chunks, handing each to `feed`; stops at the first failure, or
// before the next chunk once `cancel` is set.
template <class Feed>
Result<void> read_all(int fd, const Cancel* cancel, Feed&& feed) {
  std::array<char, CHUNK> buf;
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return os_error(ECANCELED);
    auto n = read_some(fd, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return success();
    if (auto fed = feed(buf.data(), *n); !fed) return fed;
  }
}

// Whether a failure to open the kernel's hash means the host does not offer it: the kernel
// lacks the interface (EAFNOSUPPORT, EPROTONOSUPPORT) or the algorithm (ENOENT), or the host
// refuses it (EPERM, EACCES: a seccomp filter or a security module).
bool kernel_hash_unavailable(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == ENOENT || err == EPERM ||
         err == EACCES;
}

// A descriptor of the kernel's "sha256" hash, ready for the data.
Result<UniqueFd> open_kernel_sha256() {
  UniqueFd tfm(::socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!tfm) return os_error(errno);
  sockaddr_alg addr{};
  addr.salg_family = AF_ALG;
  std::memcpy(addr.salg_type, "hash", 5);
  std::memcpy(addr.salg_name, "sha256", 7);
  if (::bind(tfm.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(errno);
  }
  UniqueFd op(::accept4(tfm.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!op) return os_error(errno);
  return op;
}

// The kernel's hash: every chunk is sent with MSG_MORE, the digest read at the end.
Result<Digest> kernel_sha256(const UniqueFd& op, int fd, const Cancel* cancel) {
  auto sent = read_all(fd, cancel, [&](const char* data, std::size_t size) -> Result<void> {
    while (size > 0) {
      const ssize_t n = ::send(op.get(), data, size, MSG_MORE);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return success();
  });
  if (!sent) return sent.error();
  // The last send, empty and without MSG_MORE, ends the message.
  while (::send(op.get(), nullptr, 0, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  Digest digest;
  auto n = read_some(op.get(), reinterpret_cast<char*>(digest.data()), digest.size());
  if (!n) return n.error();
  if (*n != digest.size()) return Error("short digest from the kernel");
  return digest;
}

// OPENSSL_INIT_NO_LOAD_CONFIG of OpenSSL 3's crypto.h.
constexpr std::uint64_t NO_LOAD_CONFIG = 0x00000080;

// libcrypto's EVP interface, looked up in a library opened for this call. The handles are
// opaque here, so no header of the library is needed to build.
//
// Left to itself, libcrypto reads a configuration file on its first use, the one OPENSSL_CONF
// names if it is set: whoever sets the environment of a root process could load providers and
// modules into it, or change what "SHA-256" computes. So the library is initialised first,
// told to load no configuration; it initialises once per process, and if that first
// initialisation cannot be made so, no digest is taken from it.
class Libcrypto {
 public:
  Libcrypto() : handle_(::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    init_crypto_ = reinterpret_cast<int (*)(std::uint64_t, const void*)>(
        ::dlsym(handle_, "OPENSSL_init_crypto"));
    md_ctx_new_ = reinterpret_cast<void* (*)()>(::dlsym(handle_, "EVP_MD_CTX_new"));
    md_ctx_free_ = reinterpret_cast<void (*)(void*)>(::dlsym(handle_, "EVP_MD_CTX_free"));
    sha256_ = reinterpret_cast<const void* (*)()>(::dlsym(handle_, "EVP_sha256"));
    init_ =
        reinterpret_cast<int (*)(void*, const void*, void*)>(::dlsym(handle_, "EVP_DigestInit_ex"));
    update_ = reinterpret_cast<int (*)(void*, const void*, std::size_t)>(
        ::dlsym(handle_, "EVP_DigestUpdate"));
    final_ = reinterpret_cast<int (*)(void*, unsigned char*, unsigned*)>(
        ::dlsym(handle_, "EVP_DigestFinal_ex"));
  }
  ~Libcrypto() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Libcrypto(const Libcrypto&) = delete;
  Libcrypto& operator=(const Libcrypto&) = delete;

  Result<Digest> sha256(int fd, const Cancel* cancel) const {
    if (handle_ == nullptr) return Error(fmt::format("cannot load libcrypto: {}", ::dlerror()));
    if (!init_crypto_) return Error("libcrypto lacks OPENSSL_init_crypto");
    if (!md_ctx_new_ || !md_ctx_free_ || !sha256_ || !init_ || !update_ || !final_) {
      return Error("libcrypto lacks the EVP digest functions");
    }
    // Before any other call: the first initialisation is the one that counts.
    if (init_crypto_(NO_LOAD_CONFIG, nullptr) != 1) {
      return Error("cannot initialise libcrypto without its configuration file");
    }
    void* ctx = md_ctx_new_();
    if (ctx == nullptr || init_(ctx, sha256_(), nullptr) != 1) {
      if (ctx != nullptr) md_ctx_free_(ctx);
      return Error("failed to initialise SHA-256");
    }
    auto fed = read_all(fd, cancel, [&](const char* data, std::size_t size) -> Result<void> {
      if (update_(ctx, data, size) != 1) return Error("failed to update SHA-256");
      return success();
    });
    Digest digest;
    unsigned length = 0;
    const bool finished = fed && final_(ctx, digest.data(), &length) == 1;
    md_ctx_free_(ctx);
    if (!fed) return fed.error();
    if (!finished || length != digest.size()) return Error("failed to finish SHA-256");
    return digest;
  }

 private:
  void* handle_;
  int (*init_crypto_)(std::uint64_t, const void*) = nullptr;
  void* (*md_ctx_new_)() = nullptr;
  void (*md_ctx_free_)(void*) = nullptr;
  const void* (*sha256_)() = nullptr;
  int (*init_)(void*, const void*, void*) = nullptr;
  int (*update_)(void*, const void*, std::size_t) = nullptr;
  int (*final_)(void*, unsigned char*, unsigned*) = nullptr;
};

}  // namespace

Result<std::string> sha256_fd(int fd, HashBackend backend, const Cancel* cancel) {
  if (backend != HashBackend::Library) {
    // Nothing has been read from `fd` until the kernel's hash is open: without it, the
    // library takes over from the same offset.
    auto op = open_kernel_sha256();
    if (op) {
      auto digest = kernel_sha256(*op, fd, cancel);
      if (!digest) return digest.error();
      return hex(*digest);
    }
    if (backend == HashBackend::Kernel || !kernel_hash_unavailable(op.error().os_errno())) {
      return op.error();
    }
  }
  auto digest = Libcrypto().sha256(fd, cancel);
  if (!digest) return digest.error();
  return hex(*digest);
}

}  // namespace tessarine
