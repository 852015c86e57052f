#include "logs.hpp"

#include <cerrno>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "log/format.hpp"
#include "log/reader.hpp"

namespace tessarine::ctl {

using std::chrono::system_clock;

std::string render_line(const std::string& raw, bool color) {
  auto line = log::parse_json_line(raw);
  if (!line) return raw + "\n";
  return log::format_text_line(line->time, line->level, line->target, line->message, color);
}

void log_directory_message(const Error& error) {
  to_stderr << fmt::format("tessarine-ctl: cannot read the log directory {}: {}\n",
                           LOG_DIR.native(), error.chain());
  if (error.os_errno() == EACCES || error.os_errno() == EPERM)
    to_stderr << "hint: the Core's log is for root only; try sudo\n";
}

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
      out += json ? raw + "\n" : render_line(raw, color);
    to_stdout << out;
    std::fflush(stdout);
  };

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
