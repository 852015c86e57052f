#include "metrics/textfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "log/log.hpp"
#include "metrics/figures.hpp"

namespace tessarine {

namespace {

constexpr auto target = log::target::supervisor;

// Not ending in ".prom": the collector skips it while it is being written.
std::string temporary_name(std::string_view name) {
  return fmt::format(".{}.tmp", name);
}

}  // namespace

void TextfileWriter::start() {
  if (dir_.empty()) return;
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log::debug(target, "[CORE] No directory {} — figures are not kept", quoted_path(dir_));
    return;
  }
  kept_ = true;
}

std::filesystem::path TextfileWriter::path() const {
  return dir_ / FIGURES_FILE;
}

void TextfileWriter::write(std::string_view text) {
  if (!kept_ || (written_ && *written_ == text)) return;
  if (auto r = replace(dir_, FIGURES_FILE, text); !r) {
    written_.reset();
    if (!failing_) {
      log::warn(
          target,
          "[CORE] Failed to write figures to {}: {} — not saying again until a write succeeds",
          quoted_path(path()), r.error().message());
    }
    failing_ = true;
    return;
  }
  written_ = std::string(text);
  failing_ = false;
}

// No fsync: the figures are a view of the running Core, not a record. After a power cut the
// file may be empty or old, and the Core that starts next replaces it before anyone needs it;
// a flush on every change would cost the loop a disk round trip for nothing.
Result<void> TextfileWriter::replace(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view text) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return os_error(errno);
  const auto temp = temporary_name(name);
  // A temporary file left by a Core that died mid-write would make every O_EXCL open fail.
  static_cast<void>(::unlinkat(dfd.get(), temp.c_str(), 0));
  UniqueFd fd(::openat(dfd.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return os_error(errno);
  auto fail = [&](int errnum) -> Result<void> {
    static_cast<void>(::unlinkat(dfd.get(), temp.c_str(), 0));
    return os_error(errnum);
  };
  // The process umask may have taken bits away; the collector runs as another user.
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
  if (auto w = write_all(fd.get(), text); !w) return fail(errno);
  if (auto c = fd.close(); !c) {
    const int errnum = c.error().os_errno();
    return fail(errnum != 0 ? errnum : EIO);
  }
  const std::string target_name(name);
  if (::renameat(dfd.get(), temp.c_str(), dfd.get(), target_name.c_str()) != 0) {
    return fail(errno);
  }
  return success();
}

}  // namespace tessarine
