// Helpers shared by the component and end-to-end tests: temporary directories, whole-file reads
// and writes, waiting on a condition with a deadline, the text of a failed result, and a private
// mount namespace (with a tmpfs, or without hard links) for provoking failures that root would
// otherwise bypass. Free of GoogleTest, so that the libFuzzer targets can use it too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/result.hpp"
#include "seccomp_filter.hpp"

namespace tessarine::testing_support {

// A fresh directory "<prefix>.XXXXXX" under `parent` (the system's temporary directory unless
// a test needs another file system), removed with everything in it. A test that cannot get one
// fails in its set-up with the system's reason.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tessarine_test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      const int err = errno;
      throw std::system_error(err, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` every few milliseconds until it holds (true) or `timeout` has passed
// (false). The last try comes after the deadline, so a condition met just in time still counts.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (condition()) return true;
    if (late) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An error as a failure message shows it: the message, then each cause, outermost first
// ("failed to back up <- Permission denied (os error 13)").
inline std::string describe(const Error& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes())
    text += " <- " + cause;
  return text;
}

// "ok", or the error as above.
template <class T>
std::string describe(const Result<T>& result) {
  return result ? "ok" : describe(result.error());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates or replaces `path` with `content` and `mode`; throws when it cannot, so that a test's
// set-up never goes on with a file it does not have.
inline void write_file(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode = std::filesystem::perms(0644)) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::permissions(path, mode);
}

// Everything that can be read from `fd` up to its end, then closes it: the output of a child.
inline std::string read_to_end_and_close(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Runs `body` in a forked child inside a private mount namespace, so mounts made there vanish
// with it, and returns the text the child produced.
inline std::string in_private_mounts(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "mount namespace unavailable: " + os_error_text(errno);
    } else {
      out = body();
    }
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string out = read_to_end_and_close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Mounts a fresh, empty tmpfs with `options` on `dir` (made when missing): "" when done, else
// why not. Meant for a private mount namespace (in_private_mounts, or an end-to-end test's).
inline std::string mount_tmpfs(const std::filesystem::path& dir,
                               const char* options = "mode=0755") {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "creating " + dir.string() + ": " + ec.message();
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
    return "tmpfs on " + dir.string() + ": " + os_error_text(errno);
  return {};
}

// From here on link(2) and linkat(2) fail with EPERM in this thread and everything it starts,
// as on a file system without hard links. False (errno set) when the filter cannot be
// installed. For a forked child only.
inline bool deny_hard_links() {
  return deny_syscalls({__NR_link, __NR_linkat}, EPERM);
}

}  // namespace tessarine::testing_support
