// The Command's exit seen through a tracer: a process traced by another than its parent turns
// its pidfd readable as it ends, but its parent can collect it only once the tracer has (as
// under `strace -f`). The real Core in its namespace must neither miss that exit nor take it
// for a failed wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;

// A helper process that traces `pid` and, when it ends, holds its exit back from its parent
// for `hold` before collecting it. Signals the traced process gets are passed on unchanged.
class ExitHolder {
 public:
  ExitHolder(pid_t pid, Millis hold) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    helper_ = ::fork();
    if (helper_ == 0) {
      ::close(fds[0]);
      ::_exit(trace(pid, hold, fds[1]));
    }
    ::close(fds[1]);
    char ok = 0;
    attached_ = helper_ > 0 && ::read(fds[0], &ok, 1) == 1;
    ::close(fds[0]);
  }
  ~ExitHolder() {
    if (helper_ > 0 && !status_) {
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, nullptr, 0);
    }
  }
  ExitHolder(const ExitHolder&) = delete;
  ExitHolder& operator=(const ExitHolder&) = delete;

  bool attached() const { return attached_; }
  // 0 when the helper held an exit back and then collected it; nullopt while it still runs.
  std::optional<int> result() {
    int status = 0;
    if (!status_ && helper_ > 0 && ::waitpid(helper_, &status, WNOHANG) == helper_) {
      status_ = exit_code(status);
    }
    return status_;
  }

 private:
  static int trace(pid_t pid, Millis hold, int ready) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return 10;
    if (::write(ready, "1", 1) != 1) return 11;
    for (;;) {
      siginfo_t info{};
      // Looked at without collecting: an exit stays for the hold below.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) !=
          0) {
        if (errno == EINTR) continue;
        return 12;
      }
      if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        std::this_thread::sleep_for(hold);
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | __WALL) == 0 ? 0 : 13;
      }
      int status = 0;
      if (::waitpid(pid, &status, __WALL) != pid) return 14;
      if (WIFSTOPPED(status)) {
        // A signal on its way is delivered; an event stop passes nothing on.
        const int sig = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
      }
    }
  }

  pid_t helper_ = -1;
  bool attached_ = false;
  std::optional<int> status_;
};

// A freshly swapped Command that crashes while a tracer holds its exit back 300 ms is still
// seen to crash, and rolled back: no failed wait, no exit left unnoticed.
TEST(TracedExit, ACrashHeldBackByATracerIsSeenAndRolledBack) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));

    install_fake(inst.dir / "next", "v2");
    // Time enough for the tracer to attach first; still a quick crash.
    inst.set_behaviour("exit=1 delay_ms=2000", "v2");
    EXPECT_EQ(
        request(R"({"type":"APPLY_UPDATE","path":")" + (inst.dir / "next").native() + R"("})"),
        R"({"type":"OK"})");
    ASSERT_TRUE(wait_until([&] {
      const auto starts = inst.starts();
      return !starts.empty() && starts.back()["tag"] == "v2";
    }));
    const pid_t v2 = inst.starts().back()["pid"].get<pid_t>();
    ExitHolder holder(v2, 300ms);
    ASSERT_TRUE(holder.attached());

    EXPECT_TRUE(wait_for_log("[CORE] Crash after update detected — rolling back", 15s));
    ASSERT_TRUE(wait_until([&] { return holder.result().has_value(); }));
    EXPECT_EQ(holder.result(), 0);
    ASSERT_TRUE(wait_until([&] { return inst.starts().back()["tag"] == "v1"; }));
    // The crash rolled back is the traced one: the update was started once.
    std::vector<std::string> tags;
    for (const auto& start : inst.starts())
      tags.push_back(start["tag"]);
    EXPECT_EQ(tags, (std::vector<std::string>{"v1", "v2", "v1"}));
    EXPECT_EQ(count_log("[CORE] Failed to wait for Command"), 0u);
    EXPECT_EQ(count_log("[CORE] Command crashed (code=1 "), 1u);
    const auto current = read_file(inst.command());
    ASSERT_TRUE(current.has_value());
    EXPECT_NE(current->find("FAKETAG=v1"), std::string::npos);
    EXPECT_FALSE(fs::exists(inst.command_old()));

    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

}  // namespace
