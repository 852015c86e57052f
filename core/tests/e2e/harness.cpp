/*
 * Runs a test body in its own mount and PID namespace, and gives it the means to install, start,
 * observe and stop a Core there. A chain of forks carries the body's verdict back to the test as
 * an exit status, because GoogleTest's results in a forked child do not reach the parent. Inside
 * the body the usual order is to install the binaries, write behaviour files, then start a Core,
 * whose output goes to files that can be read while it runs. A Core object owns one child process,
 * and remembers its wait status because a child can be reaped only once. The log and socket
 * helpers look at what the Core does from outside, and the mount helpers at the end provoke file
 * system errors.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest-spi.h>

extern char** environ;

namespace e2e {

namespace {

// Exit statuses of the namespace's PID 1, read by in_namespace().
constexpr int BODY_PASSED = 0;
constexpr int BODY_FAILED = 1;
constexpr int SETUP_FAILED = 2;
// Also stands in for the status of a process in the chain that was itself ended by a signal and so
// has no exit status to pass on.
constexpr int BODY_KILLED = 3;

std::string errno_text(int err) {
  return std::string(std::strerror(err));
}

// Called only in forked children. It leaves with _exit, so exit handlers inherited from the test
// process do not run; the text reaches the terminal directly, and only the status travels up to
// in_namespace().
void fail_setup(const char* what, int err) {
  std::fprintf(stderr, "e2e: %s: %s\n", what, std::strerror(err));
  std::fflush(stderr);
  ::_exit(SETUP_FAILED);
}

// Runs in the namespace's PID 1 with a private copy of the mount table.
void prepare_mounts() {
  // A new mount namespace inherits the propagation mode of the old one. Where that is shared, the
  // mounts below would show up on the host too, so this has to come first.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail_setup("making mounts private", errno);
  // /var/lib/prometheus hides the host's node_exporter directory: no Core of a test writes its
  // figures there, and by default the namespace has no such directory at all.
  for (const char* dir : {"/run", "/var/log/tessarine", "/var/lib/tessarine", "/etc/systemd/system",
                          "/var/lib/prometheus"}) {
    // A mount needs an existing directory to go on. The error_code overload matters here: an
    // exception would escape from a forked child instead of ending it with SETUP_FAILED.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail_setup(dir, ec.value());
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      fail_setup(dir, errno);
  }
  // A proc mount shows the PID namespace of the process that mounts it, so this has to happen in
  // PID 1 or below it, not in the process that called unshare.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail_setup("mounting /proc", errno);
}

// The namespace's PID 1: forks the body, then reaps every child (the body and any orphan that
// the kernel reparents here) until the body has ended, and exits with the body's verdict.
[[noreturn]] void run_init(const std::function<void()>& body) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Done before the fork, so the body starts with all mounts in place and a setup error is never
  // mistaken for a failure of the body.
  prepare_mounts();
  // Text still in a stdio buffer would be copied by the fork and printed twice.
  std::fflush(nullptr);
  const pid_t body_pid = ::fork();
  if (body_pid < 0) fail_setup("fork", errno);
  if (body_pid == 0) {
    // The body's own failures are collected here, whatever reporter the test had installed
    // before forking, and printed in GoogleTest's layout.
    testing::TestPartResultArray results;
    {
      using Reporter = testing::ScopedFakeTestPartResultReporter;
      // The first reporter catches failures from threads the body starts; the second replaces one
      // the test may have set for the current thread, which would otherwise take precedence. Both
      // write to `results`, and the scope ends before it is read, which puts the earlier reporters
      // back.
      Reporter all_threads(Reporter::INTERCEPT_ALL_THREADS, &results);
      Reporter this_thread(Reporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception in the namespace body: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "unknown exception in the namespace body";
      }
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
      const auto& result = results.GetTestPartResult(i);
      // Only fatal and non-fatal failures count. A skip inside the body is neither, so the body
      // still passes.
      if (!result.failed()) continue;
      failed = true;
      std::printf("%s:%d: Failure (in the namespace)\n%s\n\n",
                  result.file_name() ? result.file_name() : "unknown", result.line_number(),
                  result.message());
    }
    // _exit does not flush stdio, so without this the failures printed above could be lost.
    std::fflush(nullptr);
    ::_exit(failed ? BODY_FAILED : BODY_PASSED);
  }
  // Once PID 1 exits, the kernel kills whatever is left in the namespace, so a Core or helper that
  // outlives the body does not outlive the test.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      fail_setup("waiting for the body", errno);
    }
    if (pid != body_pid) continue;  // an orphan: reaped, nothing else to do
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    std::fprintf(stderr, "e2e: the namespace body was killed by signal %d\n", WTERMSIG(status));
    std::fflush(stderr);
    ::_exit(BODY_KILLED);
  }
}

// Waits for a child of ours for at most `timeout`; nullopt when it still runs.
std::optional<int> wait_pid(pid_t pid, Millis timeout) {
  // The returned value is the raw wait status, and getting it reaps the child, so callers must
  // keep it: a second wait for the same pid would fail. The child is checked before the deadline,
  // so a timeout of 0 makes one non-blocking check.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      ADD_FAILURE() << "waitpid(" << pid << "): " << errno_text(errno);
      return std::nullopt;
    }
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      // A pidfd becomes readable when its process ends, so this wakes at once. The cap keeps long
      // timeouts within poll's int argument; with 2500 ms left, a child that keeps running is
      // polled for 1000, 1000 and then about 500 ms. Without a pidfd, the branch below checks
      // every 5 ms or sooner.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, Millis(5)));
    }
  }
}

// The test's environment without the Core's two variables and without the keys of `extra`,
// then `extra`.
std::vector<std::string> core_environment(const std::vector<std::string>& extra) {
  // Gives "A" for "A=1", and the whole entry when there is no '='.
  auto key_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto key = key_of(entry);
    if (key == "TESSARINE_LOG" || key == "NO_COLOR") continue;
    // Replaced keys are dropped rather than left in front, since getenv normally finds the first
    // match. `extra` itself is not filtered, so a test can still pass NO_COLOR or TESSARINE_LOG on
    // purpose.
    if (std::any_of(extra.begin(), extra.end(),
                    [&](const std::string& x) { return key_of(x) == key; }))
      continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged while the result
// is in use. The closing null pointer is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A last line without a newline is included.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::vector<nlohmann::json> json_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : split_lines(read_file(path).value_or(""))) {
    // With exceptions off, a bad line comes back as a discarded value. A line that is still being
    // written is therefore skipped and can be picked up by a later read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Numbers the capture files so that several Cores in one body do not share them. Each forked body
// counts on from its own copy; equal numbers in two namespaces do not clash, as each has its own
// tmpfs on /run.
std::atomic<int> g_capture_counter{0};

}  // namespace

void in_namespace(const std::function<void()>& body, Millis timeout) {
  std::fflush(nullptr);
  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno_text(errno);
    return;
  }
  // The extra process is needed because unshare changes the mount namespace of its caller, which
  // must not be the test process. It also stays in the old PID namespace, so the pid it gets for
  // PID 1 is one the test can kill.
  const pid_t outer = ::fork();
  if (outer < 0) {
    ADD_FAILURE() << "fork: " << errno_text(errno);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return;
  }
  if (outer == 0) {
    // Between the test and the namespace: unshare, fork PID 1, report its pid, wait for it.
    ::close(pid_pipe[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // CLONE_NEWPID does not move the caller; the next child it forks becomes PID 1 of the new
    // namespace.
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
      fail_setup("unshare (run the tests as root)", errno);
    const pid_t init = ::fork();
    if (init < 0) fail_setup("fork", errno);
    if (init == 0) {
      ::close(pid_pipe[1]);
      run_init(body);
    }
    (void)!::write(pid_pipe[1], &init, sizeof init);
    ::close(pid_pipe[1]);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : BODY_KILLED);
  }

  ::close(pid_pipe[1]);
  // Stays -1 if the child fails before it reports. Its exit then closes the last write end, so the
  // read returns 0 rather than blocking; that is why our own write end is closed first.
  pid_t init = -1;
  while (::read(pid_pipe[0], &init, sizeof init) < 0 && errno == EINTR) {
  }
  ::close(pid_pipe[0]);

  auto status = wait_pid(outer, timeout);
  if (!status) {
    if (init > 0) ::kill(init, SIGKILL);  // PID 1 gone: the kernel kills the whole namespace
    ::kill(outer, SIGKILL);
    (void)wait_pid(outer, 10s);
    ADD_FAILURE() << "the namespace body did not finish within " << timeout.count()
                  << " ms and was killed";
    return;
  }
  // A failed assertion makes the body exit with 1, and PID 1 and the process between repeat that
  // 1, so it arrives here as BODY_FAILED. A body that exits by itself with some other status, such
  // as 7, ends up in the default case.
  const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : BODY_KILLED;
  switch (code) {
    case BODY_PASSED:
      break;
    case BODY_FAILED:
      ADD_FAILURE() << "the namespace body failed (see its failures above)";
      break;
    case SETUP_FAILED:
      ADD_FAILURE() << "the namespace could not be set up (see the message above)";
      break;
    default:
      ADD_FAILURE() << "the namespace body ended abnormally (" << describe_status(*status) << ")";
  }
}

// ---- Install directory ----------------------------------------------------------------------

void Install::set_behaviour(const std::string& line, const std::string& tag) const {
  // The fake reads its behaviour once, at its start, so a change affects later starts only. A file
  // for its tag takes precedence over the plain one.
  write_file(dir / (tag.empty() ? std::string("behaviour") : "behaviour." + tag), line + "\n");
}

std::vector<nlohmann::json> Install::starts() const {
  return json_lines(starts_log());
}
std::vector<nlohmann::json> Install::pings() const {
  return json_lines(pings_log());
}

Install install(bool with_command, const std::string& tag, const fs::path& dir) {
  // Clears everything in `dir`, including behaviour files, so set_behaviour() has to come after
  // this call.
  fs::remove_all(dir);
  fs::create_directories(dir);
  Install inst{dir};
  fs::copy_file(TESSARINE_CORE_BIN, inst.core(), fs::copy_options::overwrite_existing);
  fs::permissions(inst.core(), fs::perms(0755));
  if (with_command) install_fake(inst.command(), tag);
  return inst;
}

// The trailer goes after the end of the program's image, where it does not disturb loading. The
// fake searches only the last 256 bytes of its file: marker and final newline take 10, so a tag
// can have up to 246 characters and must not contain a newline. An empty tag selects the plain
// behaviour file.
void install_fake(const fs::path& path, const std::string& tag) {
  auto binary = read_file(FAKE_COMMAND_BIN);
  if (!binary) throw std::runtime_error("cannot read " + std::string(FAKE_COMMAND_BIN));
  // Written beside the target and renamed over it, so a running copy is never touched.
  const fs::path staging = path.string() + ".e2e-staging";
  write_file(staging, *binary + "\nFAKETAG=" + tag + "\n", fs::perms(0755));
  fs::rename(staging, path);
}

// ---- Processes --------------------------------------------------------------------------------

int exit_code(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  // Follows the shell's convention: a process killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(raw_status)) return 128 + WTERMSIG(raw_status);
  return -1;
}

std::string describe_status(int raw_status) {
  if (WIFEXITED(raw_status)) return "exit status " + std::to_string(WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) return "killed by signal " + std::to_string(WTERMSIG(raw_status));
  return "wait status " + std::to_string(raw_status);
}

Core::~Core() {
  // Once a status is stored the child has been reaped and its pid may belong to another process,
  // so it must not be signalled any more.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    status_ = wait_pid(pid_, 10s);
  }
}

bool Core::start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const StartOptions& options) {
  if (pid_ > 0) {
    ADD_FAILURE() << "Core::start called twice";
    return false;
  }
  std::error_code ec;
  fs::create_directories("/run/e2e/out", ec);
  const int n = ++g_capture_counter;
  out_path_ = "/run/e2e/out/core-" + std::to_string(n) + ".stdout";
  err_path_ = "/run/e2e/out/core-" + std::to_string(n) + ".stderr";

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::vector<int> to_close;
  if (options.close_stdin)
    posix_spawn_file_actions_addclose(&fa, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto stream = [&](int fd, Stream how, const fs::path& capture) {
    switch (how) {
      case Stream::capture:
        posix_spawn_file_actions_addopen(&fa, fd, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        break;
      case Stream::closed:
        posix_spawn_file_actions_addclose(&fa, fd);
        break;
      // The read end is closed before the Core starts, so its first write to this stream meets a
      // pipe without a reader. The write end has to stay open here until the spawn has duplicated
      // it, hence `to_close`.
      case Stream::broken_pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
          ::close(p[0]);
          posix_spawn_file_actions_adddup2(&fa, p[1], fd);
          to_close.push_back(p[1]);
        }
        break;
      }
    }
  };
  stream(1, options.out, out_path_);
  stream(2, options.err, err_path_);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, sig);
  // An ignored signal stays ignored across exec: ignore SIGCHLD here for as long as the spawn
  // takes, and keep it out of the defaults the child gets.
  struct sigaction previous_chld {};
  if (options.sigchld_ignored) {
    sigdelset(&defaults, SIGCHLD);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &previous_chld);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with these flags. They keep signals blocked or
  // ignored by the test runner from changing how the Core reacts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{options.exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = core_environment(env);
  auto c_argv = c_strings(argv);
  auto c_envp = c_strings(envp);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.exe.c_str(), &fa, &attr, c_argv.data(), c_envp.data());
  // Restored at once, because the setting covers the whole test process: children that end while
  // SIGCHLD is ignored are reaped by the kernel, and wait_pid() would find no status for them.
  if (options.sigchld_ignored) ::sigaction(SIGCHLD, &previous_chld, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : to_close)
    ::close(fd);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << options.exe << ": " << errno_text(rc)
                  << " (did the test call e2e::install()?)";
    return false;
  }
  pid_ = pid;
  return true;
}

bool Core::running() {
  if (pid_ <= 0 || status_) return false;
  // This check may reap the child, so the status is stored for a later wait_exit().
  status_ = wait_pid(pid_, Millis(0));
  return !status_;
}

bool Core::signal(int sig) {
  // A Core that has ended but has not been waited for still accepts signals, so true does not
  // prove that it was running.
  return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0;
}

std::optional<int> Core::wait_exit(Millis timeout) {
  if (pid_ <= 0) return std::nullopt;
  // An empty result leaves the Core running, so the caller can wait again; after an exit, further
  // calls return the stored status at once.
  if (!status_) status_ = wait_pid(pid_, timeout);
  return status_;
}

std::string Core::out() const {
  return read_file(out_path_).value_or("");
}
std::string Core::err() const {
  return read_file(err_path_).value_or("");
}

// Each check reads the captures from their beginning, so text printed before the call counts as
// well. The text must lie within one stream; a stream that is not captured reads as empty.
bool Core::wait_for_output(std::string_view text, Millis timeout) const {
  return wait_until(
      [&] {
        return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
      },
      timeout);
}

int Run::code() const {
  return status ? exit_code(*status) : -1;
}

Run run_core(const std::vector<std::string>& args, const std::vector<std::string>& env,
             Millis timeout, const StartOptions& options) {
  Run run;
  Core core;
  if (!core.start(args, env, options)) return run;
  run.status = core.wait_exit(timeout);
  // `status` stays empty after a timeout, even though the Core is then killed, so code() gives -1
  // and not 137. The output written up to that point is still returned.
  if (!run.status) {
    core.signal(SIGKILL);
    (void)core.wait_exit(10s);
    ADD_FAILURE() << "the Core did not exit within " << timeout.count() << " ms";
  }
  run.out = core.out();
  run.err = core.err();
  return run;
}

fs::path install_ctl_in(const fs::path& dir) {
  fs::create_directories(dir);
  const auto ctl = dir / "tessarine-ctl";
  fs::copy_file(fs::path(TESSARINE_CORE_BIN).parent_path() / "tessarine-ctl", ctl,
                fs::copy_options::overwrite_existing);
  return ctl;
}

Run run_ctl(const fs::path& ctl, const std::vector<std::string>& args, Millis timeout) {
  StartOptions options;
  options.exe = ctl;
  return run_core(args, {}, timeout, options);
}

// ---- Files and waiting ------------------------------------------------------------------------

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Tells a file that cannot be opened (nullopt) from an empty one ("").
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> log_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  // With `ec`, a missing directory yields no entries instead of an exception, so tests can poll
  // before the Core has created it. The sort below is needed because directory order is
  // unspecified.
  for (const auto& entry : fs::directory_iterator(LOG_DIR, ec)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind("core.", 0) == 0)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  for (const auto& file : log_files()) {
    auto more = split_lines(read_file(file).value_or(""));
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

// Takes the text at fields.message, so {"fields":{"message":"ready"}} gives "ready". Lines of
// another shape are left out without a failure.
std::vector<std::string> log_messages() {
  std::vector<std::string> messages;
  for (const auto& line : log_lines()) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const auto fields = j.find("fields");
    if (fields == j.end() || !fields->is_object()) continue;
    const auto message = fields->find("message");
    if (message != fields->end() && message->is_string())
      messages.push_back(message->get<std::string>());
  }
  return messages;
}

// Counts messages, not occurrences: one message that contains the text twice counts once.
std::size_t count_log(std::string_view text) {
  const auto messages = log_messages();
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

bool wait_for_log(std::string_view text, Millis timeout, std::size_t count) {
  // Counts from the start of the log, with `count` as a minimum. To wait for a new message when
  // two already match, pass 3.
  return wait_until([&] { return count_log(text) >= count; }, timeout);
}

// ---- Control socket ---------------------------------------------------------------------------

std::optional<std::string> request(const std::string& line, const fs::path& path, Millis timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::optional<std::string> reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string out = line + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a peer that has hung up into an error return; otherwise SIGPIPE could
      // end the test process. A short send is continued from `sent`.
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    // Entered only if the whole request went out. The deadline was set after sending, so `timeout`
    // covers the reply alone.
    while (sent == out.size()) {
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the deadline check, which decides
      // whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The reply may arrive in pieces, so the search covers all bytes so far. Anything after the
      // first newline is dropped, and a connection closed before a newline gives nullopt even if
      // some bytes came.
      if (const auto nl = got.find('\n'); nl != std::string::npos) {
        reply = got.substr(0, nl);
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

// ---- Provoking failures -----------------------------------------------------------------------

testing::AssertionResult bind_file(const fs::path& source, const fs::path& target) {
  // Hides `target` without changing it. Use this inside in_namespace(), where the mount stays
  // private and disappears with the namespace.
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return testing::AssertionFailure()
           << "bind mount of " << source << " over " << target << ": " << errno_text(errno);
  return testing::AssertionSuccess();
}

testing::AssertionResult remount_readonly(const fs::path& path) {
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return testing::AssertionFailure() << "bind mount of " << path << ": " << errno_text(errno);
  // Two steps are needed because a plain bind mount ignores MS_RDONLY. With MS_BIND the remount
  // affects this mount only, not the file system beneath it; files opened before the call still
  // refer to the old mount and stay writable.
  if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return testing::AssertionFailure()
           << "read-only remount of " << path << ": " << errno_text(errno);
  return testing::AssertionSuccess();
}

}  // namespace e2e
