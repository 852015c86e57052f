#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tessarine {

namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attr {
 public:
  Attr() { posix_spawnattr_init(&a_); }
  ~Attr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

}  // namespace

Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& argv,
                            const SpawnOptions& options) {
  FileActions fa;
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), options.stdin_fd, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), options.stderr_fd, 2);

  Attr attr;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(attr.get(), &def);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(attr.get(), &mask);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      options.search_path
          ? posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), args.data(), environ)
          : posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return os_error(rc);
  return pid;
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return os_error(errno);
  }
}

Result<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& argv) {
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int pipefd[2] = {-1, -1};
  if (null_in < 0 || null_out < 0 || ::pipe2(pipefd, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {null_in, null_out, pipefd[0], pipefd[1]})
      if (fd >= 0) ::close(fd);
    return os_error(err);
  }
  SpawnOptions options;
  options.search_path = true;
  options.stdin_fd = null_in;
  options.stdout_fd = pipefd[1];
  options.stderr_fd = null_out;
  auto pid = spawn_process(program, argv, options);
  ::close(null_in);
  ::close(null_out);
  ::close(pipefd[1]);
  if (!pid) {
    ::close(pipefd[0]);
    return pid.error();
  }
  CapturedRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  auto status = wait_child(*pid);
  if (!status) return status.error();
  run.status = *status;
  return run;
}

}  // namespace tessarine
