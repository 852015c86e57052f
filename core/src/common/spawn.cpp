#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"

extern char** environ;

namespace tessarine {

namespace {

// One of posix_spawn's argument objects, destroyed on every path.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using Attr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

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
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return os_error(errno);
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_out) return os_error(errno);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd out_read(pipefd[0]);
  UniqueFd out_write(pipefd[1]);

  SpawnOptions options;
  options.search_path = true;
  options.stdin_fd = null_in.get();
  options.stdout_fd = out_write.get();
  options.stderr_fd = null_out.get();
  auto pid = spawn_process(program, argv, options);
  // The child has its own copies now. Ours of the write end must go, or the read below would
  // never see the end of the output.
  null_in.reset();
  null_out.reset();
  out_write.reset();
  if (!pid) return pid.error();
  CapturedRun run;
  char buf[4096];
  for (;;) {
    const auto n = read_some(out_read.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    run.out.append(buf, *n);
  }
  out_read.reset();
  auto status = wait_child(*pid);
  if (!status) return status.error();
  run.status = *status;
  return run;
}

}  // namespace tessarine
