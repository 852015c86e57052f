#include "logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "log/directory.hpp"
#include "log/format.hpp"
#include "log/reader.hpp"

namespace tessarine::ctl {

using std::chrono::system_clock;

std::string render_line(const std::string& raw, bool color) {
  auto line = log::parse_json_line(raw);
  if (!line) return escaped_text(raw) + "\n";
  // The time and the level are read into values and written by the formatter; the target and
  // the message are the file's text.
  return log::format_text_line(line->time, line->level, escaped_text(line->target),
                               escaped_text(line->message), color);
}

void log_directory_message(const Error& error) {
  to_stderr << fmt::format("tessarine-ctl: cannot read the log directory {}: {}\n",
                           LOG_DIR.native(), escaped_text(error.chain()));
  if (error.os_errno() == EACCES || error.os_errno() == EPERM)
    to_stderr << "hint: the Core's log is for root only; try sudo\n";
}

std::optional<std::string> log_directory_exposure(const std::filesystem::path& dir) {
  auto dir_fd = log::open_log_directory(dir);
  if (!dir_fd) return std::nullopt;
  const auto exposure = log::exposure_of(dir_fd->get());
  if (!exposure) return std::nullopt;
  return log::exposure_text(dir, *exposure);
}

void warn_about_log_directory() {
  if (auto exposure = log_directory_exposure())
    to_stderr << fmt::format("tessarine-ctl: warning: {}\n", *exposure);
}

namespace {

// Whether the file's last byte is a line feed (an empty or unreadable file counts as ended).
// Opened beneath the directory as the readers open it, never through a link.
bool ends_with_line_feed(const std::filesystem::path& file) {
  auto dir_fd = log::open_log_directory(file.parent_path());
  if (!dir_fd) return true;
  UniqueFd fd(::openat(dir_fd->get(), file.filename().c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
  char last = '\n';
  return ::pread(fd.get(), &last, 1, st.st_size - 1) != 1 || last == '\n';
}

// last_lines leaves out a line without its line feed. At the end of the newest day file that is
// the line being written; at the end of an earlier one it is a line the Core never finished (it
// was stopped while writing), which is said here rather than left out unseen. Only the files
// from the day of the first line shown on are looked at.
void note_cut_lines(const std::vector<std::string>& shown) {
  if (shown.empty()) return;
  auto files = log::day_files(LOG_DIR);
  if (!files || files->size() < 2) return;
  std::optional<std::chrono::sys_days> first_day;
  if (auto first = log::parse_json_line(shown.front()))
    first_day = std::chrono::floor<std::chrono::days>(first->time);
  for (std::size_t i = 0; i + 1 < files->size(); ++i) {
    const auto& file = (*files)[i];
    const auto name = file.filename().native();  // core.YYYY-MM-DD.log
    const auto day = name.size() >= 15 ? log::parse_timestamp(name.substr(5, 10)) : std::nullopt;
    if (first_day && day && *day < *first_day) continue;
    if (!ends_with_line_feed(file)) {
      to_stderr << fmt::format(
          "tessarine-ctl: {} ends in the middle of a line (the Core was stopped while writing "
          "it); that line is not shown\n",
          escaped_text(file.native()));
    }
  }
}

}  // namespace

Result<LogsOptions> parse_logs(const std::vector<std::string>& args) {
  LogsOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-f" || a == "--follow") {
      options.follow = true;
    } else if ((a == "-n" || a == "--lines") && has_value) {
      auto n = whole_number(args[++i]);
      if (!n) return Error("-n takes a whole number: " + args[i]);
      options.count = static_cast<std::size_t>(*n);
    } else if (a == "--level" && has_value) {
      options.level = log::parse_level(args[++i]);
      if (!options.level) return Error("unknown level: " + args[i]);
    } else if (a == "--since" && has_value) {
      auto since = log::parse_since(args[++i], system_clock::now());
      if (!since) return Error(since.error().message());
      options.since = *since;
    } else {
      return Error("logs takes [-n N] [-f] [--level LEVEL] [--since TIME], not " + a);
    }
  }
  return options;
}

int run_logs(const LogsOptions& options, bool json) {
  const auto keep = [&](std::string_view raw) {
    if (!options.level && !options.since) return true;
    auto line = log::parse_json_line(raw);
    if (!line) return false;
    if (options.level && line->level < *options.level) return false;
    if (options.since && line->time < *options.since) return false;
    return true;
  };
  const bool color = !json && use_color();
  const auto print = [&](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& raw : lines)
      out += json ? json_output_line(raw) : render_line(raw, color);
    to_stdout << out;
    std::fflush(stdout);
  };

  warn_about_log_directory();
  log::TailQuery query;
  query.count = options.count.value_or(options.follow ? 10 : SIZE_MAX);
  query.keep = keep;
  query.since = options.since;
  if (options.follow) {
    auto end = log::end_of_log(LOG_DIR);
    if (!end) {
      log_directory_message(end.error());
      return 1;
    }
    query.until = *end;
  }
  auto lines = log::last_lines(LOG_DIR, query);
  if (!lines) {
    log_directory_message(lines.error());
    return 1;
  }
  print(*lines);
  note_cut_lines(*lines);
  if (!options.follow) return 0;

  log::Follower follower(LOG_DIR, *query.until);
  std::optional<std::string> last_error;
  for (;;) {
    auto more = follower.poll();
    if (!more) {
      // Said once per kind of failure; the follower tries again, as `tail -F` does.
      if (last_error != more.error().chain()) log_directory_message(more.error());
      last_error = more.error().chain();
    } else {
      last_error.reset();
      std::vector<std::string> kept;
      for (auto& raw : *more)
        if (keep(raw)) kept.push_back(std::move(raw));
      print(kept);
    }
    std::this_thread::sleep_for(POLL_INTERVAL * 2);
  }
}

}  // namespace tessarine::ctl
