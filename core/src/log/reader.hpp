// Reading the day files back: one JSON line decoded into its four fields, the files of a log
// directory in day order, the last lines of them, and a follower that reads on as the Core
// writes, into the next day's file after midnight. For tessarine-ctl and the tests; plain file
// work on the caller's thread, never writing. The directory is opened itself, never through a
// symbolic link at its name, and each day file beneath it, never through a link at its own.
// A follower that decides from what it reads takes only what root alone can have written.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "log/level.hpp"

namespace tessarine::log {

struct LogLine {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string target;
  std::string message;
};

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR", in any case ("warning" too); nullopt otherwise.
std::optional<Level> parse_level(std::string_view name);
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of up to nine digits and an optional "Z", or
// "YYYY-MM-DD" alone; always UTC. nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);
// A time as --since takes it: a timestamp as above, or a span before `now` such as "90s", "10m",
// "2h" or "3d". The error says what is accepted.
Result<std::chrono::system_clock::time_point> parse_since(
    std::string_view text, std::chrono::system_clock::time_point now);

// One line of a day file (without its line feed). Errors: the line is not a JSON object with a
// string timestamp in the format above, a known level, a string fields.message and a string
// target.
Result<LogLine> parse_json_line(std::string_view line);

// The day files of `dir` ("core.YYYY-MM-DD.log", or "core.YYYY-MM-DD" where the Core fell back
// to it), oldest first. Errors: the OS error of opening or reading the directory, or "it is a
// symbolic link (not followed)" (see open_log_directory).
Result<std::vector<std::filesystem::path>> day_files(const std::filesystem::path& dir);

// A place in a log directory: a day file and a byte offset in it.
struct LogPosition {
  std::filesystem::path file;  // empty: before the first day file
  off_t offset = 0;
};

// The end of the newest day file now: where what is written from here on begins. Errors: those
// of day_files, and "cannot read {file}" with the OS error of opening it as its cause.
Result<LogPosition> end_of_log(const std::filesystem::path& dir);

struct TailQuery {
  std::size_t count = SIZE_MAX;                                // how many lines at most
  std::function<bool(std::string_view)> keep;                  // empty: every line
  std::optional<std::chrono::system_clock::time_point> since;  // files of earlier days are skipped
  std::optional<LogPosition> until;                            // nothing at or after it is read
};

// The last complete lines (without their line feeds) of the day files of `dir` that the query
// keeps, oldest first; files are read from the newest back until enough are found. Errors: those
// of day_files, and "cannot read {file}" with the OS error as its cause.
Result<std::vector<std::string>> last_lines(const std::filesystem::path& dir,
                                            const TailQuery& query = {});

// How far a follower trusts what it reads. Any: every day file that is a regular file, as
// `tessarine-ctl logs` shows them. RootOnly: for deciding from the log (tessarine-ctl's --wait):
// the directory must be root's and closed to group and others (exposure_of), and every day file
// read root's regular file with one link, closed to group and others (day_file_distrust), each
// judged by the status of the descriptor it is read through, at every read. A name can be made
// to point anywhere between a check and a read; a descriptor cannot.
enum class Trust { Any, RootOnly };

// Reads a log directory on from a position: the lines that are complete, in order, from the
// current day file and then from each later one. A line still being written is kept back until
// its line feed arrives. The newer day file is taken only once the current one has been read to
// its end, so nothing written before midnight is skipped.
class Follower {
 public:
  Follower(std::filesystem::path dir, LogPosition start, Trust trust = Trust::Any)
      : dir_(std::move(dir)), pos_(start), trust_(trust) {}

  // Moves to the end of the newest day file (before the first one when there is none), as
  // end_of_log finds it; lines read and not yet handed out are dropped. Errors: as poll's, and
  // the position stays.
  Result<void> skip_to_end();

  // The complete lines written since the last call. Errors: the directory cannot be read, or the
  // current file cannot be opened or read, or (Trust::RootOnly) one of them is refused; what was
  // read before the error is kept for the next call.
  Result<std::vector<std::string>> poll();

  const LogPosition& position() const { return pos_; }

  // Set when the last skip_to_end or poll failed because Trust::RootOnly refused the directory
  // or a day file: the reason, as the error's message gives it ("the log directory {dir} is owned
  // by uid {uid} with mode {mode}: users other than root can write in it", "the day file {path}
  // cannot be trusted: {reason}"). nullopt after a success and after a failure to read.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  Result<void> read_on(std::vector<std::string>& out);

  std::filesystem::path dir_;
  LogPosition pos_;
  Trust trust_;
  std::string partial_;
  std::vector<std::string> pending_;
  std::optional<std::string> refused_;
};

}  // namespace tessarine::log
