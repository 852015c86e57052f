// Owned file descriptors, whole writes and bounded whole reads: the low-level shapes every module
// that talks to the kernel directly needs. Plain values; an owner is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace tessarine {

// Owns one descriptor and closes it on every path. -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (its error ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes the owned descriptor and reports the error of close(2): where a write's last error
  // can show (a full disk on some file systems).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes every byte of `data` to `fd`, retrying after EINTR and short writes. The error is the
// OS error of the failed write (errno is left set).
Result<void> write_all(int fd, std::string_view data);

// One read(2) of at most `size` bytes into `buf`, retried after EINTR: the count read, 0 at the
// end of the file. The error is the OS error of the failed read (errno is left set).
Result<std::size_t> read_some(int fd, void* buf, std::size_t size);

// Everything `fd` holds from its offset to its end, retrying after EINTR; for small files (a
// state record, a /proc entry, a cache) that must not be read without end. Errors: the OS error
// of a failed read, or "larger than {limit} bytes" once more than `limit` bytes have come.
Result<std::string> read_bounded(int fd, std::size_t limit);

// Replaces `path` with `text` by renaming a fresh file over it: "{path}.tmp", made with O_EXCL and
// O_NOFOLLOW and mode `mode` (whatever stood at that name, a leftover or a link put there, is
// removed first). A reader sees the old text or the new, whole. No flush: for the small files the
// Core keeps in /run, which is memory and lasts no longer than the boot. On failure the temporary
// file is gone and `path` is as it was.
Result<void> replace_unflushed(const std::filesystem::path& path, std::string_view text,
                               mode_t mode);

}  // namespace tessarine
