/*
 * Records the system calls with which a forked function or a running process changes or flushes
 * files under watched directories, and can end that process just before a chosen call. A forked
 * helper does all the ptrace work: its event loop classifies each syscall entry and writes one
 * text line per fact into a pipe. The test's side reads that pipe against a deadline and folds
 * each line into a TraceResult. The two sides share only the pipe, so line formats must change in
 * both places together, and a call's number is its position in the order of CALL lines.
 */
#include "e2e/syscall_tracer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// PTRACE_O_TRACESYSGOOD sets bit 7 in the signal of a syscall stop, which tells it from a real
// SIGTRAP: 5 | 0x80 is 133. Both ways of tracing must set that option, or trace_loop would take
// syscall stops for signals and inject them.
constexpr unsigned SYSCALL_STOP = SIGTRAP | 0x80;

// ---- The helper's side --------------------------------------------------------------------------

std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  // readlink writes no terminating NUL, so the length has to come from its return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

// A NUL-terminated string from the tracee's memory ("" when it cannot be read).
std::string read_string(pid_t tid, unsigned long long address) {
  const int fd = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[256];
  // Grows in steps of up to 256 bytes and gives up once 8192 are collected, so a missing NUL
  // cannot keep it reading. A short read is continued from where it ended; a failing one ends the
  // loop with the bytes gathered so far.
  while (out.size() < 8192) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    const void* nul = std::memchr(buf, 0, static_cast<std::size_t>(n));
    if (nul != nullptr) {
      out.append(buf, static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
      ::close(fd);
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The absolute, lexically normal form of a path argument relative to `dirfd`.
std::string resolve(pid_t tid, long long dirfd, unsigned long long address) {
  const std::string raw = read_string(tid, address);
  if (raw.empty()) return "";
  fs::path path(raw);
  if (path.is_relative()) {
    // The cast to int drops the upper half of the register: AT_FDCWD may arrive as 4294967196,
    // which is -100 again as an int. The base is looked up through /proc of the calling thread,
    // because the helper's own directory and descriptors are different ones.
    const std::string base = static_cast<int>(dirfd) == AT_FDCWD
                                 ? read_link("/proc/" + std::to_string(tid) + "/cwd")
                                 : read_link("/proc/" + std::to_string(tid) + "/fd/" +
                                             std::to_string(static_cast<int>(dirfd)));
    path = fs::path(base) / path;
  }
  // Lexical only: "/w/a/../b" becomes "/w/b" without touching the disk, so the path need not exist
  // yet and a symlink in it is kept under its own name.
  return path.lexically_normal().string();
}

// The file behind a descriptor, or "" for pipes, sockets and the like.
std::string fd_target(pid_t tid, unsigned long long fd) {
  std::string target =
      read_link("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(static_cast<int>(fd)));
  // Pipes and sockets read as "pipe:[...]" or "socket:[...]", with no leading slash. The empty
  // result makes under() say no, so writes to them go unreported.
  if (target.empty() || target[0] != '/') return "";
  // The kernel adds this suffix to the link of an unlinked file. Cutting it lets "/w/tmp
  // (deleted)" still count as "/w/tmp".
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

// O_CREAT and O_TRUNC count even with O_RDONLY, since either can change the directory or the file
// without write access being asked for.
bool opens_for_change(unsigned long long flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

// The file call behind a syscall entry, with its paths, or nullopt for any other call.
std::optional<FileCall> classify(pid_t tid, const __ptrace_syscall_info& info) {
  // Must run while the thread is stopped at the entry: the arguments are raw registers, and the
  // strings and descriptors behind them are looked up as they are at that moment.
  const auto nr = static_cast<long>(info.entry.nr);
  const auto* a = info.entry.args;
  const long long CWD = AT_FDCWD;
  auto named = [&](const char* name, std::vector<std::string> paths) {
    FileCall call;
    call.name = name;
    call.paths = std::move(paths);
    return std::optional<FileCall>(std::move(call));
  };
  // Dereferences the optional unchecked, so it may only wrap the result of named(), which always
  // holds a call.
  auto with_arg = [](std::optional<FileCall> call, unsigned long long arg) {
    call->arg = arg;
    return call;
  };
  switch (nr) {
    case SYS_rename:
      return named("rename", {resolve(tid, CWD, a[0]), resolve(tid, CWD, a[1])});
    case SYS_renameat:
      return named("renameat", {resolve(tid, static_cast<long long>(a[0]), a[1]),
                                resolve(tid, static_cast<long long>(a[2]), a[3])});
    case SYS_renameat2:
      return named("renameat2", {resolve(tid, static_cast<long long>(a[0]), a[1]),
                                 resolve(tid, static_cast<long long>(a[2]), a[3])});
    case SYS_link:
      return named("link", {resolve(tid, CWD, a[0]), resolve(tid, CWD, a[1])});
    case SYS_linkat:
      return named("linkat", {resolve(tid, static_cast<long long>(a[0]), a[1]),
                              resolve(tid, static_cast<long long>(a[2]), a[3])});
    case SYS_symlink:
      // Only the new link's path is listed. The first argument is the link's text, which names
      // nothing that this call changes.
      return named("symlink", {resolve(tid, CWD, a[1])});
    case SYS_symlinkat:
      return named("symlinkat", {resolve(tid, static_cast<long long>(a[1]), a[2])});
    case SYS_unlink:
      return named("unlink", {resolve(tid, CWD, a[0])});
    case SYS_rmdir:
      return named("rmdir", {resolve(tid, CWD, a[0])});
    case SYS_mkdir:
      return named("mkdir", {resolve(tid, CWD, a[0])});
    case SYS_chmod:
      return with_arg(named("chmod", {resolve(tid, CWD, a[0])}), a[1]);
    case SYS_truncate:
      return named("truncate", {resolve(tid, CWD, a[0])});
    case SYS_creat:
      // creat has no flags argument, so it is given the flags of the open it equals, and `arg`
      // reads the same for every opening call.
      return with_arg(named("creat", {resolve(tid, CWD, a[0])}), O_CREAT | O_WRONLY | O_TRUNC);
    case SYS_unlinkat:
      return named("unlinkat", {resolve(tid, static_cast<long long>(a[0]), a[1])});
    case SYS_mkdirat:
      return named("mkdirat", {resolve(tid, static_cast<long long>(a[0]), a[1])});
    case SYS_fchmodat:
      return with_arg(named("fchmodat", {resolve(tid, static_cast<long long>(a[0]), a[1])}), a[2]);
    case SYS_open:
      // The flags are checked before the path is resolved, so plain read-only opens, which are
      // frequent, cost no read of the tracee's memory.
      if (!opens_for_change(a[1])) return std::nullopt;
      return with_arg(named("open", {resolve(tid, CWD, a[0])}), a[1]);
    case SYS_openat:
      if (!opens_for_change(a[2])) return std::nullopt;
      return with_arg(named("openat", {resolve(tid, static_cast<long long>(a[0]), a[1])}), a[2]);
#ifdef SYS_openat2
    case SYS_openat2: {
      // struct open_how starts with the 64-bit flags.
      unsigned long long flags = 0;
      const int fd =
          ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::pread(fd, &flags, sizeof flags, static_cast<off_t>(a[2]));
        ::close(fd);
      }
      // The flags stay 0 when the tracee's memory cannot be read; the call then counts as a
      // read-only open and is passed over.
      if (!opens_for_change(flags)) return std::nullopt;
      return with_arg(named("openat2", {resolve(tid, static_cast<long long>(a[0]), a[1])}), flags);
    }
#endif
    case SYS_write:
      return named("write", {fd_target(tid, a[0])});
    case SYS_pwrite64:
      return named("pwrite64", {fd_target(tid, a[0])});
    case SYS_writev:
      return named("writev", {fd_target(tid, a[0])});
    case SYS_pwritev:
      return named("pwritev", {fd_target(tid, a[0])});
    case SYS_pwritev2:
      return named("pwritev2", {fd_target(tid, a[0])});
    case SYS_fsync:
      return named("fsync", {fd_target(tid, a[0])});
    case SYS_fdatasync:
      return named("fdatasync", {fd_target(tid, a[0])});
    case SYS_ftruncate:
      return named("ftruncate", {fd_target(tid, a[0])});
    case SYS_fchmod:
      return with_arg(named("fchmod", {fd_target(tid, a[0])}), a[1]);
    case SYS_fallocate:
      return named("fallocate", {fd_target(tid, a[0])});
    default:
      return std::nullopt;
  }
}

// Device and inode together, as in "2049:77", because inode numbers repeat across file systems.
// The key survives a rename, which lets a test follow one file through several names.
std::string inode_key(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Must list the same calls that classify() resolves with fd_target(). For these add_identities()
// looks at the descriptor in the first argument; for the rest that argument may be a pointer, and
// the paths are used instead.
bool on_descriptor(long nr) {
  switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fchmod:
    case SYS_fallocate:
      return true;
    default:
      return false;
  }
}

// The calls whose successful return value is a new descriptor; trace_loop then looks up the file
// behind it at the exit stop.
bool is_open(long nr) {
  return nr == SYS_open || nr == SYS_openat || nr == SYS_creat
#ifdef SYS_openat2
         || nr == SYS_openat2
#endif
      ;
}

// The identities (and, on a descriptor, the size) of what the call names, before it runs.
void add_identities(pid_t tid, long nr, unsigned long long fd, FileCall& call) {
  struct stat st {};
  if (on_descriptor(nr)) {
    const std::string link =
        "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(static_cast<int>(fd));
    // stat through the /proc link reaches the open file itself, even if its name has since been
    // moved or removed.
    const bool ok = ::stat(link.c_str(), &st) == 0;
    call.inodes.push_back(ok ? inode_key(st) : "");
    call.size = ok ? static_cast<long long>(st.st_size) : -1;
    // What a flush makes durable, for a file small enough to be told in full.
    if (ok && S_ISREG(st.st_mode) && st.st_size <= 65536 &&
        (nr == SYS_fsync || nr == SYS_fdatasync)) {
      // Opening the link anew gives the helper its own file offset, so reading here does not move
      // the tracee's.
      const int in = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
      if (in >= 0) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        const ssize_t n = ::pread(in, bytes.data(), bytes.size(), 0);
        ::close(in);
        if (n >= 0) {
          bytes.resize(static_cast<std::size_t>(n));
          call.data = std::move(bytes);
        }
      }
    }
    return;
  }
  // One entry is added per path, "" where nothing exists yet, so that inodes[i] belongs to
  // paths[i]. lstat is used because a rename or unlink acts on a symlink itself, not on its
  // target.
  for (const auto& path : call.paths)
    call.inodes.push_back(::lstat(path.c_str(), &st) == 0 ? inode_key(st) : "");
}

// Calls that start or end threads and processes, reported without a watched path when
// options.events is set. A null result means the call is no such event.
const char* event_name(long nr) {
  switch (nr) {
    case SYS_clone:
      return "clone";
#ifdef SYS_clone3
    case SYS_clone3:
      return "clone3";
#endif
    case SYS_fork:
      return "fork";
    case SYS_vfork:
      return "vfork";
    case SYS_exit_group:
      return "exit_group";
    default:
      return nullptr;
  }
}

// Matches whole path components: with "/w/data" watched, "/w/data" and "/w/data/x" are under it
// but "/w/database" is not. A watched directory that already ends in a slash, such as "/", needs
// no further separator.
bool under(const std::string& path, const std::vector<fs::path>& watched) {
  if (path.empty()) return false;
  for (const auto& dir : watched) {
    const std::string d = dir.lexically_normal().string();
    if (path == d) return true;
    if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
        (d.back() == '/' || path[d.size()] == '/'))
      return true;
  }
  return false;
}

// Tabs separate the fields of a CALL line and newlines end it, so a path holding either would
// break the parsing in take_line(). Spaces may stay.
std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\t') c = '?';
  return s;
}

// Repeats after short writes, since a DATA line can be longer than the pipe takes at once. With
// the pipe full the helper waits here, and the thread being reported stays stopped until the test
// reads on.
void send_line(int out, const std::string& line) {
  const std::string whole = line + "\n";
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(out, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// What the helper does when a thread reaches the chosen call.
enum class AtPoint {
  // SIGKILL to the thread group at once (a traced function: nobody waits on the process).
  kill,
  // Leave the thread stopped at the entry of the call and say "HELD"; every later watched call
  // of any thread is left stopped too, unreported. The other threads run on, so that a reply the
  // process owes the test (a request answered on another thread) still goes out; the test then
  // kills the process. None of the held calls runs: a thread stopped at a syscall entry with
  // SIGKILL pending dies without running the call, whether the kill wakes it or the end of this
  // helper (a detach) does.
  hold,
};

// The event loop of the helper: resumes every tracee from stop to stop, reports each watched
// call, and at the chosen one kills or holds (see AtPoint). Returns when no tracee is left.
void trace_loop(pid_t tgid, std::set<pid_t> tracees, std::set<pid_t> awaiting_first_stop,
                const TraceOptions& options, int out, AtPoint at_point, bool report_attached) {
  // Number of the next watched call. It matches the index in TraceResult::calls because one CALL
  // line is sent for each count, and DONE lines refer back to it.
  std::size_t count = 0;
  bool reached = false;  // the chosen call has been reached: nothing more is counted or run
  // Per thread, the watched call it is in (its number, and whether it opens a file).
  std::map<pid_t, std::pair<std::size_t, bool>> in_call;
  // Starts out true when no ATTACHED line is wanted, which switches off both places that send it.
  bool attached_sent = !report_attached;
  if (!attached_sent && awaiting_first_stop.empty()) {
    send_line(out, "ATTACHED");
    attached_sent = true;
  }
  while (!tracees.empty()) {
    int status = 0;
    // __WALL is needed to be told of threads as well, since a cloned thread need not signal with
    // SIGCHLD.
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      send_line(out, std::string("PROBLEM waitpid: ") + std::strerror(errno));
      return;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      tracees.erase(tid);
      awaiting_first_stop.erase(tid);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    tracees.insert(tid);  // a new thread may report before its creator's clone event
    const int sig = WSTOPSIG(status);
    // The ptrace event sits above the 16 bits of the ordinary wait status; it is 0 for syscall
    // stops and plain signals.
    const int event = status >> 16;
    // Handed to PTRACE_SYSCALL at the end of the round; 0 resumes the thread without delivering a
    // signal.
    unsigned long inject = 0;

    // ATTACHED goes out when the last listed thread has made its first stop. Each of them is then
    // either stopped or running under PTRACE_SYSCALL, so no later watched call of theirs can pass
    // unseen.
    if (event == PTRACE_EVENT_STOP || awaiting_first_stop.count(tid) != 0) {
      awaiting_first_stop.erase(tid);
      if (!attached_sent && awaiting_first_stop.empty()) {
        send_line(out, "ATTACHED");
        attached_sent = true;
      }
    } else if (event != 0) {
      // clone and the like: the new thread reports on its own
    } else if (static_cast<unsigned>(sig) == SYSCALL_STOP) {
      __ptrace_syscall_info info{};
      // Entry and exit stops look alike in the wait status; the kernel's own record tells them
      // apart, so no per-thread toggle has to be kept in step.
      const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
      const bool entry = got > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY;
      const bool exit = got > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT;
      if (exit) {
        // Only watched calls are in the map, so exits of other calls end here. The map is per
        // thread because calls of several threads can overlap and finish out of order.
        const auto pending = in_call.find(tid);
        if (pending != in_call.end()) {
          const long long rval = info.exit.rval;
          std::string opened;
          struct stat st {};
          // The opened file is identified at the exit, since at the entry a creating open may name
          // nothing yet. The thread is still stopped, so it cannot have closed the new descriptor
          // itself.
          if (pending->second.second && rval >= 0 &&
              ::stat(("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(rval)).c_str(),
                     &st) == 0)
            opened = inode_key(st);
          send_line(out, "DONE " + std::to_string(pending->second.first) + " " +
                             std::to_string(rval) + " " + opened);
          in_call.erase(pending);
        }
      }
      // Once killed, the rest is the process dying: nothing to look at.
      const bool look = entry && !(reached && at_point == AtPoint::kill);
      if (look && options.events && !reached) {
        if (const char* name = event_name(static_cast<long>(info.entry.nr)))
          send_line(out, std::string("EVENT ") + name);
      }
      auto call = look ? classify(tid, info) : std::nullopt;
      bool watched = false;
      // One watched path is enough: a rename from outside into a watched directory is reported,
      // with both of its paths.
      if (call) {
        for (const auto& p : call->paths)
          watched = watched || under(p, options.watched);
      }
      if (watched && reached) continue;  // AtPoint::hold: stays stopped before the call
      if (watched) {
        std::string line = "CALL " + call->name;
        for (const auto& p : call->paths)
          line += "\t" + clean(p);
        // CALL must go first, because take_line() attaches the INFO and DATA lines to the last
        // call it has seen.
        send_line(out, line);
        const auto nr = static_cast<long>(info.entry.nr);
        add_identities(tid, nr, info.entry.args[0], *call);
        std::string inodes;
        // "-" stands for a missing identity, so that the list keeps its positions and never leaves
        // an empty field: a rename onto a new name gives "2049:77,-".
        for (const auto& ino : call->inodes)
          inodes += (inodes.empty() ? "" : ",") + (ino.empty() ? std::string("-") : ino);
        send_line(out, "INFO " + std::to_string(call->arg) + " " + std::to_string(call->size) +
                           " " + (inodes.empty() ? std::string("-") : inodes));
        if (!call->data.empty()) {
          static const char* HEX = "0123456789abcdef";
          std::string hex;
          // The unsigned type keeps the shift within 0 to 15 for bytes above 127; the byte 0xa7
          // becomes "a7". Hex also keeps newlines in the data from splitting the line.
          for (const unsigned char c : call->data) {
            hex += HEX[c >> 4];
            hex += HEX[c & 15];
          }
          send_line(out, "DATA " + hex);
        }
        in_call[tid] = {count, is_open(nr)};
        // kill_before counts from zero: with 2, calls 0 and 1 run, and the third is reported but
        // does not run. The count is compared after the report, so the chosen call is the last in
        // the result.
        if (options.kill_before && *options.kill_before == count) {
          reached = true;
          if (at_point == AtPoint::kill) {
            ::kill(tgid, SIGKILL);
          } else {
            // The `continue` skips the PTRACE_SYSCALL below, and that alone keeps the thread
            // stopped. The loop goes on serving the other threads.
            send_line(out, "HELD");
            continue;
          }
        }
        ++count;
      }
    } else {
      inject = static_cast<unsigned long>(sig);  // an ordinary signal: deliver it
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(inject));
  }
  // Sent only when every tracee is gone, so a reader that sees either word knows that no further
  // call will be reported.
  send_line(out, reached ? "KILLED" : "FINISHED");
}

// ---- The test's side ----------------------------------------------------------------------------

// Parses one protocol line into `result`; returns the line's keyword.
std::string take_line(const std::string& line, TraceResult& result) {
  const auto space = line.find(' ');
  // A line without a space, such as "HELD", is its own keyword: npos is clamped to the line's
  // length.
  const std::string keyword = line.substr(0, std::min(space, line.size()));
  if (keyword == "CALL") {
    FileCall call;
    const std::string rest = line.substr(space + 1);
    std::size_t begin = 0;
    bool first = true;
    // Splits on tabs: "rename\t/w/a\t/w/b" gives the name and two paths. Using <= keeps an empty
    // last field, so a path that could not be read still holds its place.
    while (begin <= rest.size()) {
      auto end = rest.find('\t', begin);
      if (end == std::string::npos) end = rest.size();
      if (first) {
        call.name = rest.substr(begin, end - begin);
        first = false;
      } else {
        call.paths.push_back(rest.substr(begin, end - begin));
      }
      begin = end + 1;
    }
    result.calls.push_back(std::move(call));
  } else if (keyword == "INFO" && !result.calls.empty()) {
    // "INFO <arg> <size> <inode>,<inode>" ("-" for no inode) of the last call.
    auto& call = result.calls.back();
    unsigned long long arg = 0;
    long long size = -1;
    char inodes[1024] = "";
    // The field width leaves room for the NUL in the 1024-byte buffer. %s needs at least one
    // character, which is why the helper sends "-" for an empty list.
    if (std::sscanf(line.c_str() + space + 1, "%llu %lld %1023s", &arg, &size, inodes) == 3) {
      call.arg = arg;
      call.size = size;
      std::string list = inodes;
      std::size_t begin = 0;
      while (begin <= list.size()) {
        auto end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string one = list.substr(begin, end - begin);
        call.inodes.push_back(one == "-" ? "" : one);
        begin = end + 1;
      }
    }
  } else if (keyword == "DATA" && !result.calls.empty()) {
    const std::string hex = line.substr(space + 1);
    // Understands only the lower-case digits the helper writes: "a7" gives 10 << 4 | 7, which is
    // 167.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    result.calls.back().data = std::move(bytes);
  } else if (keyword == "DONE") {
    // "DONE <call number> <return value> [<inode opened>]"
    std::size_t index = 0;
    long long rval = 0;
    char opened[256] = "";
    const int got = std::sscanf(line.c_str() + space + 1, "%zu %lld %255s", &index, &rval, opened);
    // The inode is optional, so two converted fields suffice. The call is found by number, not
    // taken as the last one, because other threads may have entered calls in between.
    if (got >= 2 && index < result.calls.size()) {
      result.calls[index].result = rval;
      if (got == 3) result.calls[index].opened = opened;
    }
  } else if (keyword == "EVENT") {
    // The number of calls seen so far places the event among them: an event stored with 2 came
    // after calls[1] and before calls[2].
    result.events.push_back(TraceEvent{line.substr(space + 1), result.calls.size()});
  } else if (keyword == "KILLED") {
    result.killed = true;
  } else if (keyword == "HELD") {
    result.held = true;
  } else if (keyword == "FINISHED") {
    result.finished = true;
  } else if (keyword == "PROBLEM") {
    result.problem = line.substr(space + 1);
  }
  return keyword;
}

// Returns true at the first line whose keyword satisfies `until`, and false on timeout, error or
// end of the pipe. Lines behind the matching one and a half-received line stay in `buffer`, so the
// caller must pass the same buffer for the whole life of the pipe.
bool read_lines(int fd, std::string& buffer, TraceResult& result, int timeout_ms,
                const std::function<bool(const std::string&)>& until) {
  // One deadline for the whole call: a steady flow of lines does not extend it while the reader
  // keeps having to poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (until(take_line(line, result))) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A zero timeout still takes what is already in the pipe.
    pollfd p{fd, POLLIN, 0};
    // Clamped to 0, because poll takes a negative timeout as waiting without end.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the helper is gone
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// Kills and reaps the helper, then sets the id to -1 so that a second call does nothing. The guard
// matters: kill() with 0 or -1 would signal a whole group of processes.
void end_helper(pid_t& helper) {
  if (helper <= 0) return;
  ::kill(helper, SIGKILL);
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  helper = -1;
}

}  // namespace

// Gives for example "rename /w/a -> /w/b"; a call with one path has no arrow.
std::string FileCall::describe() const {
  std::string out = name;
  for (std::size_t i = 0; i < paths.size(); ++i)
    out += (i == 0 ? " " : " -> ") + paths[i];
  return out;
}

// Forks twice: the helper traces, and its child runs `operation` on a copy of this process's
// memory. What the operation changes in memory is therefore lost to the caller; only its effects
// on files and the trace remain.
TraceResult trace_function(const std::function<void()>& operation, const TraceOptions& options,
                           std::chrono::milliseconds timeout) {
  TraceResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.problem = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Empties the stdio buffers before the fork, so that the child holds no copy of pending output
  // that it could write a second time.
  std::fflush(nullptr);
  pid_t helper = ::fork();
  if (helper < 0) {
    result.problem = std::string("fork: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (helper == 0) {
    ::close(pipe_fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = pipe_fds[1];
    const pid_t child = ::fork();
    if (child < 0) {
      send_line(out, std::string("PROBLEM fork: ") + std::strerror(errno));
      ::_exit(1);
    }
    if (child == 0) {
      ::close(out);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Asks to be traced and then stops itself, which gives the helper time to set its options
      // before the operation makes its first call.
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
      ::raise(SIGSTOP);
      // An exception must not unwind into the child's copy of the caller's stack. _exit also skips
      // the exit handlers inherited from the test.
      try {
        operation();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
      send_line(out, "PROBLEM the traced child did not stop at its start");
      ::_exit(1);
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    // The options set above do not include PTRACE_O_TRACECLONE, so only the thread that runs the
    // operation is traced, not threads or processes it starts.
    trace_loop(child, {child}, {}, options, out, AtPoint::kill, false);
    ::_exit(0);
  }

  ::close(pipe_fds[1]);
  std::string buffer;
  const bool done =
      read_lines(pipe_fds[0], buffer, result, static_cast<int>(timeout.count()),
                 [](const std::string& keyword) {
                   return keyword == "KILLED" || keyword == "FINISHED" || keyword == "PROBLEM";
                 });
  ::close(pipe_fds[0]);
  // After a timeout this also ends the operation: PTRACE_O_EXITKILL and the child's parent-death
  // signal both take it down with the helper.
  end_helper(helper);
  if (!done && result.problem.empty()) result.problem = "the traced operation did not end in time";
  return result;
}

// Goes through finish(), so destroying the tracer while a call is held kills the traced process;
// otherwise the process is let go and runs on.
AttachedTracer::~AttachedTracer() {
  if (from_helper_ >= 0) (void)finish();
  end_helper(helper_);
}

bool AttachedTracer::attach(pid_t pid, const TraceOptions& options,
                            std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result_.problem = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Same reason as in trace_function: the forked helper must not inherit unwritten output.
  std::fflush(nullptr);
  pid_ = pid;
  helper_ = ::fork();
  if (helper_ < 0) {
    result_.problem = std::string("fork: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (helper_ == 0) {
    ::close(pipe_fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = pipe_fds[1];
    // PTRACE_O_EXITKILL is left out on purpose of the detach in finish(): the process existed
    // before the tracer and has to outlive the helper. PTRACE_O_TRACECLONE brings in threads
    // started later.
    const long flags = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;
    std::set<pid_t> seized;
    // Threads started while we list them are either traced through their creator's clone
    // event or found by the next listing; stop when a listing finds nothing new.
    for (bool added = true; added;) {
      added = false;
      std::error_code ec;
      for (const auto& entry :
           fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (seized.count(tid) != 0) continue;
        // Fails for a thread that has just ended, and for one already traced through its creator's
        // clone event. Both can be skipped, since trace_loop adds an unlisted thread at its first
        // stop.
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(flags)) != 0) continue;
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        seized.insert(tid);
        added = true;
      }
      if (ec) {
        send_line(out, "PROBLEM cannot list the threads of " + std::to_string(pid));
        ::_exit(1);
      }
    }
    if (seized.empty()) {
      send_line(out, "PROBLEM cannot trace " + std::to_string(pid));
      ::_exit(1);
    }
    // The same set serves as the tracees and as the threads still owed a first stop, so ATTACHED
    // waits for each of them.
    trace_loop(pid, seized, seized, options, out, AtPoint::hold, true);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  from_helper_ = pipe_fds[0];
  read_lines(from_helper_, buffer_, result_, static_cast<int>(timeout.count()),
             [](const std::string& k) { return k == "ATTACHED" || k == "PROBLEM"; });
  attached_ = result_.problem.empty();
  if (!attached_) {
    if (result_.problem.empty()) result_.problem = "attaching timed out";
    end_helper(helper_);
  }
  return attached_;
}

// Waits for HELD unless an earlier read has already taken it in, then kills. True means that
// SIGKILL was sent, not that the process has been reaped.
bool AttachedTracer::wait_killed(std::chrono::milliseconds timeout) {
  if (!attached_) return false;
  if (!result_.held) {
    read_lines(from_helper_, buffer_, result_, static_cast<int>(timeout.count()),
               [](const std::string& k) { return k == "HELD" || k == "PROBLEM"; });
  }
  return kill_held();
}

// May be called repeatedly: once `killed` is set it sends no second signal. Without a held call it
// does nothing and returns false.
bool AttachedTracer::kill_held() {
  if (result_.killed) return true;
  if (!result_.held) return false;
  // A thread waits at the entry of the chosen call and no other can change a watched file: the
  // kill lands at the point, however long the test took to get here.
  if (::kill(pid_, SIGKILL) != 0) {
    result_.problem = std::string("kill: ") + std::strerror(errno);
    return false;
  }
  result_.killed = true;
  return true;
}

bool AttachedTracer::wait_seen(const std::function<bool(const TraceResult&)>& seen,
                               std::chrono::milliseconds timeout) {
  if (!attached_) return false;
  // Tested on what is already gathered first, since no new line may come. Later it runs after
  // every line, so it can see a call whose INFO or DONE has not arrived; a predicate on inodes or
  // results must allow for that.
  if (seen(result_)) return true;
  return read_lines(from_helper_, buffer_, result_, static_cast<int>(timeout.count()),
                    [&](const std::string&) { return seen(result_); });
}

// The condition is never met, so this reads until the time is up or the pipe ends; with 0 it takes
// only what is waiting there.
void AttachedTracer::read_available(int timeout_ms) {
  read_lines(from_helper_, buffer_, result_, timeout_ms, [](const std::string&) { return false; });
}

// Ends the trace and returns all that was gathered; a later call skips the shutdown and returns
// the same result. A wait_end of 0 does not wait for the process to end by itself.
TraceResult AttachedTracer::finish(std::chrono::milliseconds wait_end) {
  if (from_helper_ >= 0) {
    if (wait_end.count() > 0 && !result_.finished) {
      read_lines(
          from_helper_, buffer_, result_, static_cast<int>(wait_end.count()),
          [](const std::string& k) { return k == "KILLED" || k == "FINISHED" || k == "PROBLEM"; });
    }
    // Has to come before kill_held(), which acts only if a HELD line still in the pipe has been
    // read.
    read_available(0);
    // A held call must not run once the tracees are let go: the process ends at the point even
    // when the test did not wait for it (a flow that could not be set going).
    (void)kill_held();
    end_helper(helper_);  // the kernel detaches the tracees and lets them run on
    // Lines written before the helper died are still in the pipe, so they are collected before it
    // is closed.
    read_available(0);
    ::close(from_helper_);
    from_helper_ = -1;
  }
  attached_ = false;
  return result_;
}

}  // namespace e2e
