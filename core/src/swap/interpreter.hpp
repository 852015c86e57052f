// The interpreter of a `#!` update file, judged as the file itself is. The kernel runs a script by
// running the program its first line names, with root's rights when the Core starts it, so a
// root-owned script whose interpreter someone else can change is that someone's program. The line
// is read as the kernel reads it, and every file and directory the kernel's exec goes through to
// reach the interpreter (links followed, as the kernel follows them) is judged: regular files and
// directories of root that group and others cannot write. A script interpreter is followed as the
// kernel follows it, and `env NAME` is followed through each PATH the file will be run with.
//
// Plain file work, any thread; used by the checks of update_source.hpp, in the Core and in
// tessarine-ctl.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swap/update_source.hpp"

namespace tessarine {

// How much of a file's start the kernel reads to find its interpreter line (BINPRM_BUF_SIZE).
inline constexpr std::size_t INTERPRETER_LINE_BOUND = 256;
// How many scripts in a row one exec runs: the file, and its interpreters while they are
// scripts. One more and the exec fails (ELOOP).
inline constexpr int KERNEL_SCRIPT_DEPTH = 5;
// The PATH that env's execvp searches when the environment has none (glibc).
inline constexpr std::string_view EXECVP_DEFAULT_PATH = "/bin:/usr/bin";

// A `#!` line as the kernel takes it: the interpreter runs with `argument` (when there is one)
// before the file's own path.
struct InterpreterLine {
  std::string interpreter;  // after "#!" and any spaces or tabs, up to a space, tab or NUL
  std::optional<std::string> argument;  // the rest of the line, trimmed: one argument, spaces kept
  bool operator==(const InterpreterLine&) const = default;
};

// The line of `head` (the file's first bytes, of which the kernel reads INTERPRETER_LINE_BOUND),
// which starts with "#!". Refused where the kernel would not run the file: "its first line names
// no interpreter", or "its interpreter's path runs past the 256 bytes the kernel reads" when no
// space, tab, NUL or line feed ends the path within the bound (an argument may be cut there: the
// interpreter reads the file itself). Never an error.
Checked<InterpreterLine> parse_interpreter_line(std::string_view head);

// Judges the interpreter of the file open at `fd` when it starts with "#!" (read with pread, so
// the offset stays where it is); nothing for any other file. `search_paths` are the PATH values
// the file will be run with, where `#!/usr/bin/env NAME` looks NAME up. The refusal reads
// "its interpreter {quoted path} {what is wrong}", for example `its interpreter
// "/home/dev/venv/bin/python" is owned by uid 1000, not by root`, or one of the line's reasons
// above. An interpreter that does not exist where only root could put it is no refusal: the
// file cannot be started, which the Core finds when it tries. Changes nothing.
std::optional<Refusal> check_interpreter(int fd, const std::vector<std::string>& search_paths);

}  // namespace tessarine
