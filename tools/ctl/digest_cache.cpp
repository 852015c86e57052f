/*
 * Carries file digests from one run to the next: load() reads the entries, find() answers from
 * them, remember() adds newly computed ones, and save() writes what those two gathered in kept_.
 * An entry not looked up in a run is therefore dropped at the next rewrite. Without root, load()
 * returns an empty cache that save() never writes.
 */
#include "digest_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace tessarine::ctl {

FileKey FileKey::of(const struct stat& st) {
  return {
      static_cast<std::uint64_t>(st.st_dev),          static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),         static_cast<std::uint64_t>(st.st_mtim.tv_sec),
      static_cast<std::uint64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_ctim.tv_sec),
      static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

DigestCache DigestCache::load() {
  DigestCache cache;
  if (::geteuid() != 0) return cache;
  // Set before the file is checked, so that save() can still replace a missing or refused cache.
  cache.writable_ = true;
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the S_ISREG test then turns it
  // down.
  UniqueFd fd(::open(DIGEST_CACHE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 07777) != 0600 || st.st_size > 4096)
    return cache;
  const auto read = read_bounded(fd.get(), 4096);
  if (!read) return cache;
  std::string_view text(*read);
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(nl + 1)) {
    if (auto entry = parse(text.substr(0, nl))) cache.loaded_.push_back(std::move(*entry));
  }
  return cache;
}

std::optional<std::string> DigestCache::find(const struct stat& st) {
  const auto key = FileKey::of(st);
  for (const auto& e : loaded_) {
    if (e.key == key) {
      kept_.push_back(e);
      return e.digest;
    }
  }
  return std::nullopt;
}

void DigestCache::remember(const struct stat& before, const struct stat& after,
                           const timespec& start, const std::string& digest) {
  // Compares whole seconds, strictly: with start at 102 a time of 100 is settled (101 < 102), one
  // of 101 is not.
  const auto settled = [&](const timespec& t) {
    return t.tv_sec + std::chrono::seconds(SETTLED).count() < start.tv_sec;
  };
  if (!writable_ || !(FileKey::of(before) == FileKey::of(after)) || !settled(before.st_mtim) ||
      !settled(before.st_ctim))
    return;
  kept_.push_back({FileKey::of(before), digest});
  changed_ = true;
}

void DigestCache::save() const {
  // With nothing new, a smaller kept_ means stale entries: two loaded and one found is 1 against
  // 2, so the file is rewritten.
  if (!writable_ || (!changed_ && kept_.size() == loaded_.size())) return;
  std::string text;
  for (const auto& e : kept_) {
    const auto& k = e.key;
    text += fmt::format("{} {} {} {} {} {} {} {}\n", k.dev, k.ino, k.size, k.mtime_s, k.mtime_ns,
                        k.ctime_s, k.ctime_ns, e.digest);
  }
  const std::string tmp = fmt::format("{}.{}", DIGEST_CACHE, ::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  // The umask may have cleared bits of the 0600 given to open, and load() accepts no other mode.
  const bool written = write_all(fd.get(), text).ok() && ::fchmod(fd.get(), 0600) == 0;
  fd.reset();
  if (!written || ::rename(tmp.c_str(), DIGEST_CACHE) != 0) ::unlink(tmp.c_str());
}

std::optional<DigestCache::Entry> DigestCache::parse(std::string_view line) {
  std::uint64_t v[7];
  const char* p = line.data();
  const char* end = line.data() + line.size();
  for (auto& n : v) {
    auto [next, ec] = std::from_chars(p, end, n);
    // The test for end comes first, since *next would then read past the line.
    if (ec != std::errc() || next == end || *next != ' ') return std::nullopt;
    p = next + 1;
  }
  const std::string_view hex(p, static_cast<std::size_t>(end - p));
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  return Entry{{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}, std::string(hex)};
}

}  // namespace tessarine::ctl
