#include "swap/interpreter.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/quoted_path.hpp"

namespace tessarine {

namespace {

// Links one lookup follows before it fails with ELOOP (the kernel's MAXSYMLINKS).
constexpr int MAX_LINKS = 40;
// Interpreters followed in all. Every exec that env makes starts the kernel's count of scripts
// afresh, so a file that names itself through env would otherwise be followed for ever.
constexpr int MAX_INTERPRETERS = 16;

bool spacetab(char c) {
  return c == ' ' || c == '\t';
}

std::string cannot_look(int err) {
  return "cannot be looked at: " + os_error_text(err);
}

// The first INTERPRETER_LINE_BOUND bytes of the file at `fd`, or fewer at its end.
Result<std::string> read_head(int fd) {
  std::string head(INTERPRETER_LINE_BOUND, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

bool is_elf(std::string_view head) {
  return head.starts_with(
      std::string_view("\x7f"
                       "ELF",
                       4));
}

// What is wrong with a directory in which a name is looked up: whoever may change its entries
// decides what the name is.
std::optional<std::string> wrong_directory(const struct stat& st, const std::string& shown) {
  if (st.st_uid != 0) {
    return fmt::format("is reached through {}, which is owned by uid {}, not by root",
                       quoted_bytes(shown), st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("is reached through {}, which is writable by group or others (mode {:04o})",
                       quoted_bytes(shown), st.st_mode & 07777);
  }
  return std::nullopt;
}

// What is wrong with a file that is run, in the words of the update file's own checks.
std::optional<std::string> wrong_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != 0) return fmt::format("is owned by uid {}, not by root", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("is writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
  return std::nullopt;
}

Result<std::string> link_text(int fd) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The components of `path` in reverse order, the next one last; empty ones dropped.
void push_components(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// A file reached by a walk.
struct Found {
  std::string resolved;  // its path with every link followed
  struct stat st {};
  UniqueFd fd;  // open for reading when it is a regular file
};

// What a walk of a path came to: the file, nothing (a name missing, a file where a directory
// should be, too many links: the exec fails), or what is wrong on the way.
struct Walk {
  std::optional<Found> found;
  std::optional<std::string> wrong;
};

// Looks `path` (absolute) up as the kernel does, one name at a time and every link followed,
// and judges each directory before a name is looked up in it. A name missing from a directory
// that passed can only be put there by root.
Walk walk(const std::string& path) {
  std::vector<std::string> todo;
  push_components(todo, path);
  std::vector<std::string> at;  // the names walked into, from the root
  const auto shown = [&] {
    std::string out;
    for (const auto& name : at)
      out += "/" + name;
    return out.empty() ? std::string("/") : out;
  };
  UniqueFd dir;
  struct stat dir_st {};
  const auto enter_root = [&]() -> std::optional<std::string> {
    dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &dir_st) != 0) return cannot_look(errno);
    at.clear();
    return wrong_directory(dir_st, "/");
  };
  if (auto wrong = enter_root()) return Walk{std::nullopt, wrong};

  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return {};
      return Walk{std::nullopt, cannot_look(errno)};
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Walk{std::nullopt, cannot_look(errno)};
    if (S_ISLNK(st.st_mode)) {
      // The links of /proc ("self", "fd/N", "exe") lead to what a process holds, whose path
      // text may name something else or nothing (a deleted file, a memfd): the exec follows the
      // file, not the text.
      struct statfs fs {};
      if (::fstatfs(dir.get(), &fs) != 0) return Walk{std::nullopt, cannot_look(errno)};
      if (fs.f_type == PROC_SUPER_MAGIC) {
        const auto link = (at.empty() ? "" : shown()) + "/" + name;
        return Walk{std::nullopt, fmt::format("is reached through {}, a link of /proc, which is "
                                              "not judged",
                                              quoted_bytes(link))};
      }
      if (++links > MAX_LINKS) return {};
      auto target = link_text(next.get());
      if (!target) return Walk{std::nullopt, "cannot be looked at: " + target.error().message()};
      if (target->empty()) return {};
      push_components(todo, *target);
      if (target->front() == '/') {
        if (auto wrong = enter_root()) return Walk{std::nullopt, wrong};
      }
      continue;
    }
    if (name == "..") {
      if (!at.empty()) at.pop_back();
    } else {
      at.push_back(name);
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return {};
      if (auto wrong = wrong_directory(st, shown())) return Walk{std::nullopt, wrong};
      dir = std::move(next);
      dir_st = st;
      continue;
    }
    Found found{shown(), st, std::move(next)};
    if (S_ISREG(st.st_mode)) {
      // The same name opened for reading, to see what it starts with. Its directory passed, so
      // only root can have put another file there in between; the identity says whether it did.
      UniqueFd readable(::openat(dir.get(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      struct stat again {};
      if (!readable || ::fstat(readable.get(), &again) != 0) {
        return Walk{std::nullopt, cannot_look(errno)};
      }
      if (identity_of(again) != identity_of(st)) {
        return Walk{std::nullopt, std::string("was replaced while it was being looked at")};
      }
      found.fd = std::move(readable);
    }
    return Walk{std::move(found), std::nullopt};
  }
  // The path ends in a directory ("/", "/usr/.."): the walk stands in it.
  return Walk{Found{shown(), dir_st, std::move(dir)}, std::nullopt};
}

bool named_env(const std::string& path) {
  return std::filesystem::path(path).filename() == "env";
}

// The start of what is said of the file a walk of `path` found, where links led elsewhere.
std::string resolved_to(const std::string& path, const Found& found) {
  if (found.resolved == std::filesystem::path(path).lexically_normal().native()) return "";
  return fmt::format("resolves to {}, which ", quoted_bytes(found.resolved));
}

// Follows an interpreter line and what it runs; each function gives what is wrong, or nothing.
class Judge {
 public:
  explicit Judge(const std::vector<std::string>& search_paths) : search_paths_(search_paths) {}

  // The script whose first bytes are `head`, the `scripts`th in a row of one exec: the whole
  // reason ("its ...").
  std::optional<std::string> script(std::string_view head, int scripts) {
    auto line = parse_interpreter_line(head);
    if (const auto* refusal = line.refusal()) return refusal->reason;
    if (auto wrong = run(line->interpreter, line->argument, scripts)) {
      return fmt::format("its interpreter {} {}", quoted_bytes(line->interpreter), *wrong);
    }
    return std::nullopt;
  }

 private:
  // The file at `path` run with `argument` after `scripts` scripts of the same exec: what is
  // wrong, after its quoted path.
  std::optional<std::string> run(const std::string& path,
                                 const std::optional<std::string>& argument, int scripts) {
    if (++followed_ > MAX_INTERPRETERS) {
      return fmt::format("is followed through more than {} interpreters, which is not judged",
                         MAX_INTERPRETERS);
    }
    if (!path.starts_with('/')) return "is not an absolute path";
    auto walked = walk(path);
    if (walked.wrong) return walked.wrong;
    if (!walked.found) return std::nullopt;
    auto& found = *walked.found;
    const auto which = resolved_to(path, found);
    if (auto wrong = wrong_file(found.st)) return which + *wrong;
    if (auto wrong = program(found, scripts)) return which + *wrong;
    // env as coreutils, busybox and the like have it: by its name as written (argv[0]) or as
    // the file is called. What it is given is said of the name as written.
    if (named_env(path) || named_env(found.resolved)) return env_command(argument);
    return std::nullopt;
  }

  // A regular file of root's that is about to be run: an ELF image, or a script whose own
  // interpreter passes. The dynamic loader an ELF image names is not looked at.
  std::optional<std::string> program(const Found& found, int scripts) {
    auto head = read_head(found.fd.get());
    if (!head) return "cannot be read: " + head.error().message();
    if (is_elf(*head)) return std::nullopt;
    if (!head->starts_with("#!")) return "is not a program";
    if (scripts + 1 > KERNEL_SCRIPT_DEPTH) {
      return fmt::format("is a script, and the kernel runs no more than {} in a row",
                         KERNEL_SCRIPT_DEPTH);
    }
    if (auto wrong = script(*head, scripts + 1)) return "is a script, and " + *wrong;
    return std::nullopt;
  }

  // What env runs: `argument` (the one the line gives) as a command, by its path or from PATH.
  std::optional<std::string> env_command(const std::optional<std::string>& argument) {
    // Without one, env runs the script's own path: the file again.
    if (!argument) return "is given no command";
    const auto& name = *argument;
    if (name.starts_with('-')) {
      return fmt::format("is given the option {}, which is not judged", quoted_bytes(name));
    }
    if (name.find('=') != std::string::npos) {
      return fmt::format("is given the assignment {}, which is not judged", quoted_bytes(name));
    }
    // A fresh exec: the kernel counts its scripts from none.
    if (name.find('/') != std::string::npos) {
      if (auto wrong = run(name, std::nullopt, 0)) {
        return fmt::format("runs {}, which {}", quoted_bytes(name), *wrong);
      }
      return std::nullopt;
    }
    for (const auto& value : search_paths_) {
      if (auto wrong = search(name, value)) {
        return fmt::format("runs {} from PATH, {}", quoted_bytes(name), *wrong);
      }
    }
    return std::nullopt;
  }

  // execvp's search of the PATH `value` for `name`: each entry in turn; a name that is missing
  // there, or is no regular file with an execute bit, sends it on to the next entry. Every entry
  // up to the file it runs is judged, since a file put into an earlier one would be found first.
  std::optional<std::string> search(const std::string& name, std::string_view value) {
    std::size_t start = 0;
    for (;;) {
      const auto end = std::min(value.find(':', start), value.size());
      const std::string entry(value.substr(start, end - start));
      // An empty entry is the working directory.
      if (!entry.starts_with('/')) {
        return fmt::format("whose entry {} is not an absolute path", quoted_bytes(entry));
      }
      const auto candidate = entry + "/" + name;
      const auto where = [&](const std::string& wrong) {
        return fmt::format("where {} {}", quoted_bytes(candidate), wrong);
      };
      auto walked = walk(candidate);
      if (walked.wrong) return where(*walked.wrong);
      if (walked.found && S_ISREG(walked.found->st.st_mode)) {
        // Not executable yet is no excuse: its owner could make it so.
        if (auto wrong = wrong_file(walked.found->st)) {
          return where(resolved_to(candidate, *walked.found) + *wrong);
        }
        if ((walked.found->st.st_mode & 0111) != 0) {
          if (auto wrong = run(candidate, std::nullopt, 0)) return where(*wrong);
          return std::nullopt;
        }
      }
      if (end == value.size()) return std::nullopt;
      start = end + 1;
    }
  }

  const std::vector<std::string>& search_paths_;
  int followed_ = 0;
};

}  // namespace

Checked<InterpreterLine> parse_interpreter_line(std::string_view head) {
  // binfmt_script's parse, on a buffer padded with NULs as the kernel's is.
  std::array<char, INTERPRETER_LINE_BOUND> buf{};
  std::memcpy(buf.data(), head.data(), std::min(head.size(), buf.size()));
  constexpr int LAST = static_cast<int>(INTERPRETER_LINE_BOUND) - 1;
  const auto next_non_spacetab = [&](int first, int last) {
    for (; first <= last; ++first)
      if (!spacetab(buf[first])) return first;
    return -1;
  };
  const auto next_terminator = [&](int first, int last) {
    for (; first <= last; ++first)
      if (spacetab(buf[first]) || buf[first] == '\0') return first;
    return -1;
  };
  const Refusal no_interpreter{"its first line names no interpreter"};

  // The line ends at a line feed before any NUL; else the interpreter's path must end within
  // the bound (a cut argument does no harm: the interpreter reads the file itself).
  int end = -1;
  for (int i = 0; i <= LAST && buf[i] != '\0'; ++i) {
    if (buf[i] == '\n') {
      end = i;
      break;
    }
  }
  if (end < 0) {
    end = next_non_spacetab(2, LAST);
    if (end < 0) return no_interpreter;
    if (next_terminator(end, LAST) < 0) {
      return Refusal{fmt::format("its interpreter's path runs past the {} bytes the kernel reads",
                                 INTERPRETER_LINE_BOUND)};
    }
    end = LAST;
  }
  while (spacetab(buf[end - 1]))
    --end;
  const int name = next_non_spacetab(2, end);
  if (name < 0 || name == end) return no_interpreter;
  const int sep = next_terminator(name, end);
  // A NUL right after "#!" leaves the kernel an empty name to open, which names nothing.
  if (sep == name) return no_interpreter;
  InterpreterLine line;
  line.interpreter.assign(&buf[name], static_cast<std::size_t>((sep >= 0 ? sep : end) - name));
  if (sep >= 0 && buf[sep] != '\0') {
    if (const int arg = next_non_spacetab(sep, end); arg >= 0) {
      // The kernel ends the line at `end` with a NUL, and the argument at its first NUL.
      std::string_view rest(&buf[arg], static_cast<std::size_t>(end - arg));
      line.argument = std::string(rest.substr(0, rest.find('\0')));
    }
  }
  return line;
}

std::optional<Refusal> check_interpreter(int fd, const std::vector<std::string>& search_paths) {
  auto head = read_head(fd);
  if (!head) return Refusal{"its first bytes cannot be read: " + head.error().message()};
  if (!head->starts_with("#!")) return std::nullopt;
  Judge judge(search_paths);
  if (auto wrong = judge.script(*head, 1)) return Refusal{std::move(*wrong)};
  return std::nullopt;
}

}  // namespace tessarine
