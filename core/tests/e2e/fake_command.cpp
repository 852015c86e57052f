// A scriptable stand-in for the Command, started by the Core in the end-to-end tests.
//
// On start it appends one JSON line to "<dir>/starts.log" (dir: the directory of argv[0]):
//   {"tag":"v1","argv":[...],"pid":N,"pgid":N,"ppid":N,"time_ms":N}
// The tag is read from a trailer "\nFAKETAG=<tag>\n" appended to the executable's own file, so
// copies of one binary can behave differently. Then it reads "<dir>/behaviour.<tag>", falling
// back to "<dir>/behaviour" (missing: run until killed): one line of space-separated tokens
//   exit=N       exit with status N (after delay_ms, if given)
//   signal=N     raise signal N (after delay_ms, if given), then keep running
//   delay_ms=N   when the exit or signal happens (default 0)
//   ignore_term=1  ignore SIGTERM
//   ping_ms=N    send {"type":"PING"} (with "version" when version=S is given) to the control
//                socket every N ms and append each reply to "<dir>/pings.log"
//   ping_for_ms=N  stop pinging N ms after the start (default: never stop)
//   leave_group_ms=N  N ms after the start, move to a new process group (led by a `sleep`
//                helper), leaving another `sleep` helper in the group it was started in; then
//                append {"pid":N,"pgid":N,"leader":N,"kept":N} to "<dir>/groups.log"
// Only libc and libstdc++; no other dependency.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* SOCKET_PATH = "/run/tessarine-core.sock";

long long now_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long long ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool read_whole(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return true;
}

void append_line(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string whole = line + "\n";
  (void)!write(fd, whole.data(), whole.size());
  close(fd);
}

// The tag in the trailer at the end of our own executable; empty when there is none.
std::string own_tag() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t start = size > 256 ? size - 256 : 0;
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  const ssize_t n = pread(fd, tail.data(), tail.size(), start);
  close(fd);
  if (n <= 0) return "";
  tail.resize(static_cast<std::size_t>(n));
  const std::string marker = "\nFAKETAG=";
  const auto at = tail.rfind(marker);
  if (at == std::string::npos) return "";
  const auto begin = at + marker.size();
  const auto end = tail.find('\n', begin);
  return tail.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::map<std::string, std::string> read_behaviour(const std::string& dir, const std::string& tag) {
  std::string text;
  if (tag.empty() || !read_whole(dir + "/behaviour." + tag, text))
    read_whole(dir + "/behaviour", text);
  std::map<std::string, std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t'))
      ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n' && text[j] != '\t')
      ++j;
    const std::string token = text.substr(i, j - i);
    if (const auto eq = token.find('='); eq != std::string::npos)
      tokens[token.substr(0, eq)] = token.substr(eq + 1);
    i = j;
  }
  return tokens;
}

// One PING on a fresh connection; returns the reply line, or "" when there was none.
std::string ping(const std::string& version) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SOCKET_PATH);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "{\"type\":\"PING\"";
    if (!version.empty()) request += ",\"version\":" + json_string(version);
    request += "}\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n')
        reply += c;
    }
  }
  close(fd);
  return reply;
}

long long number(const std::map<std::string, std::string>& b, const char* key, long long dflt) {
  const auto it = b.find(key);
  return it == b.end() ? dflt : std::atoll(it->second.c_str());
}

// Starts `sleep 600` in a child; with `own_group`, the child leads a new process group.
pid_t start_sleeper(bool own_group) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Set from both sides, so that the group exists whichever runs first.
  if (pid > 0 && own_group) setpgid(pid, pid);
  return pid;
}

void leave_group(const std::string& dir) {
  const pid_t kept = start_sleeper(false);
  const pid_t leader = start_sleeper(true);
  if (leader > 0) setpgid(0, leader);
  append_line(dir + "/groups.log", "{\"pid\":" + std::to_string(getpid()) +
                                       ",\"pgid\":" + std::to_string(getpgrp()) +
                                       ",\"leader\":" + std::to_string(leader) +
                                       ",\"kept\":" + std::to_string(kept) + "}");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "";
  const auto slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string tag = own_tag();

  std::string line = "{\"tag\":" + json_string(tag) + ",\"argv\":[";
  for (int i = 0; i < argc; ++i)
    line += (i ? "," : "") + json_string(argv[i]);
  line += "],\"pid\":" + std::to_string(getpid()) + ",\"pgid\":" + std::to_string(getpgrp()) +
          ",\"ppid\":" + std::to_string(getppid()) +
          ",\"time_ms\":" + std::to_string(now_ms(CLOCK_REALTIME)) + "}";
  append_line(dir + "/starts.log", line);

  const auto behaviour = read_behaviour(dir, tag);
  if (number(behaviour, "ignore_term", 0) != 0) std::signal(SIGTERM, SIG_IGN);

  const bool exits = behaviour.count("exit") != 0;
  const bool raises = behaviour.count("signal") != 0;
  const long long start = now_ms(CLOCK_MONOTONIC);
  long long action_at = (exits || raises) ? start + number(behaviour, "delay_ms", 0) : -1;
  const long long ping_every = number(behaviour, "ping_ms", 0);
  const long long ping_until =
      behaviour.count("ping_for_ms") ? start + number(behaviour, "ping_for_ms", 0) : -1;
  const auto version_it = behaviour.find("version");
  const std::string version = version_it == behaviour.end() ? "" : version_it->second;
  long long next_ping = start;
  long long leave_at =
      behaviour.count("leave_group_ms") ? start + number(behaviour, "leave_group_ms", 0) : -1;

  for (;;) {
    const long long now = now_ms(CLOCK_MONOTONIC);
    if (action_at >= 0 && now >= action_at) {
      if (exits) _exit(static_cast<int>(number(behaviour, "exit", 0)));
      raise(static_cast<int>(number(behaviour, "signal", 0)));
      action_at = -1;  // the signal did not end us: keep running
    }
    if (leave_at >= 0 && now >= leave_at) {
      leave_group(dir);
      leave_at = -1;
    }
    const bool pinging = ping_every > 0 && (ping_until < 0 || now < ping_until);
    if (pinging && now >= next_ping) {
      const std::string reply = ping(version);
      append_line(dir + "/pings.log", "{\"tag\":" + json_string(tag) +
                                          ",\"pid\":" + std::to_string(getpid()) +
                                          ",\"time_ms\":" + std::to_string(now_ms(CLOCK_REALTIME)) +
                                          ",\"reply\":" + json_string(reply) + "}");
      next_ping = now + ping_every;
    }
    long long wake = -1;
    if (action_at >= 0) wake = action_at;
    if (pinging && (wake < 0 || next_ping < wake)) wake = next_ping;
    if (leave_at >= 0 && (wake < 0 || leave_at < wake)) wake = leave_at;
    if (wake < 0) {
      pause();
    } else {
      sleep_ms(wake - now_ms(CLOCK_MONOTONIC));
    }
  }
}
