// Digests of the installed executables, kept between runs of `status`.
//
// Hashing the executables (megabytes, with libcrypto loaded for it where the kernel offers no
// hash) would be most of what `status` costs. Their digests are kept in a root-only file under
// /run, keyed by what changes whenever a file's content can: device, inode, size, modification
// and status-change time, all taken with fstat from the opened file. A digest is kept only for a
// file whose times lay at least SETTLED in the past when it was hashed and that fstat shows
// unchanged afterwards: a write that lands in the same clock tick as the hash would leave the
// times as they were, but a later write always moves the status-change time on, and no program
// can set that time back. The file is an aid only: whatever cannot be read, trusted or written is
// hashed anew.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::ctl {

using namespace std::chrono_literals;

constexpr const char* DIGEST_CACHE = "/run/tessarine-ctl.sha256";
constexpr auto SETTLED = 1s;

struct FileKey {
  std::uint64_t dev, ino, size, mtime_s, mtime_ns, ctime_s, ctime_ns;
  static FileKey of(const struct stat& st);
  bool operator==(const FileKey&) const = default;
};

class DigestCache {
 public:
  // The kept digests; none unless we are root and the file is root's own, regular and 0600.
  static DigestCache load();

  // The kept digest of the file `st` describes, if any; it is kept again by save().
  std::optional<std::string> find(const struct stat& st);

  // `before` and `after`: fstat of the file before and after hashing; `start`: the clock before.
  void remember(const struct stat& before, const struct stat& after, const timespec& start,
                const std::string& digest);

  // Writes the digests of this run's files, if they differ from what was read: to a new file
  // renamed over the old one, so that a reader never sees half of it.
  void save() const;

 private:
  struct Entry {
    FileKey key;
    std::string digest;
  };

  // "DEV INO SIZE MTIME_S MTIME_NS CTIME_S CTIME_NS HEX"; nullopt for anything else.
  static std::optional<Entry> parse(std::string_view line);

  std::vector<Entry> loaded_;
  std::vector<Entry> kept_;
  bool writable_ = false;
  bool changed_ = false;
};

}  // namespace tessarine::ctl
