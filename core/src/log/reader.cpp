#include "log/reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "log/directory.hpp"

namespace tessarine::log {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Reads exactly `count` digits, with no sign or spaces. `out` may hold a partial number after a
// failure, so it is of use only when the result is true.
bool take_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `text`.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  int y = 0, m = 0, d = 0;
  // Longer text is accepted, and callers check what follows the ten characters. The length test
  // comes first because the two index reads depend on it.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!take_digits(text, 0, 4, y) || !take_digits(text, 5, 2, m) || !take_digits(text, 8, 2, d))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits alone do not make a date: "2026-02-30" gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The day of a day file's name, or nullopt for any other name.
std::optional<std::chrono::sys_days> day_of_file(const std::string& name) {
  constexpr std::string_view prefix = "core.";
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(prefix.size());
  // Ten characters is the bare date, fourteen the date with ".log". Names such as
  // "core.2026-12-16.log.gz" are therefore not day files.
  if (rest.size() != 10 && (rest.size() != 14 || rest.substr(10) != ".log")) return std::nullopt;
  return parse_day(rest);
}

bool file_before(const fs::path& a, const fs::path& b) {
  const auto da = day_of_file(a.filename().native());
  const auto db = day_of_file(b.filename().native());
  // Two files can share a day, one with the suffix and one without. The name then decides, so
  // "core.2026-12-16" comes before "core.2026-12-16.log" and the order is the same on each call.
  if (da != db) return da < db;
  return a.filename() < b.filename();
}

// Opens a day file beneath the log directory for reading, never through a symbolic link at its
// name; O_NONBLOCK so that a FIFO at the name cannot hold the reader. `st` gets its status.
Result<UniqueFd> open_for_reading(int dir_fd, const fs::path& file, struct stat& st) {
  UniqueFd fd(::openat(dir_fd, file.filename().c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return os_error(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  return fd;
}

Result<UniqueFd> open_for_reading(int dir_fd, const fs::path& file) {
  struct stat st {};
  auto fd = open_for_reading(dir_fd, file, st);
  if (fd && !S_ISREG(st.st_mode)) return Error("not a regular file");
  return fd;
}

// A follower's refusal under Trust::RootOnly: kept for Follower::refused and given as the error.
Error refusal(std::optional<std::string>& refused, std::string reason) {
  refused = reason;
  return Error(std::move(reason));
}

// The log directory for one read of a follower; Trust::RootOnly refuses one that someone besides
// root can write in, by the status of the descriptor taken.
Result<UniqueFd> take_directory(const fs::path& dir, Trust trust,
                                std::optional<std::string>& refused) {
  auto dir_fd = open_log_directory(dir);
  if (!dir_fd || trust == Trust::Any) return dir_fd;
  struct stat st {};
  if (::fstat(dir_fd->get(), &st) != 0) return os_error(errno);
  if (const auto exposure = exposure_of(st)) return refusal(refused, exposure_text(dir, *exposure));
  return dir_fd;
}

// A day file beneath the directory for one read of a follower; Trust::RootOnly refuses one that
// someone besides root could have written, by the status of the descriptor it is read through.
// Other errors: "cannot read {file}" with the cause.
Result<UniqueFd> take_day_file(int dir_fd, const fs::path& file, Trust trust,
                               std::optional<std::string>& refused) {
  if (trust == Trust::Any) {
    auto fd = open_for_reading(dir_fd, file);
    if (!fd) return fd.error().wrap(fmt::format("cannot read {}", file.native()));
    return fd;
  }
  struct stat st {};
  auto fd = open_for_reading(dir_fd, file, st);
  if (!fd) return fd.error().wrap(fmt::format("cannot read {}", file.native()));
  if (const auto why = day_file_distrust(st)) {
    return refusal(refused,
                   fmt::format("the day file {} cannot be trusted: {}", file.native(), *why));
  }
  return fd;
}

// The day files of the directory open at `dir_fd`, whose name is `dir`, oldest first.
Result<std::vector<fs::path>> list_day_files(int dir_fd, const fs::path& dir) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return os_error(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy.get()), ::closedir);
  if (!stream) return os_error(errno);
  copy.release();
  ::rewinddir(stream.get());
  std::vector<fs::path> files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    if (day_of_file(entry->d_name)) files.push_back(dir / entry->d_name);
  }
  std::sort(files.begin(), files.end(), file_before);
  return files;
}

// The complete lines of `fd` that end before `end` and that `query` keeps, newest first, added to
// `found` until it holds query.count: read backwards from `end` a block at a time, so that the
// last lines of a long day file cost one read. The bytes after the last line feed (a line still
// being written) are left out.
Result<void> lines_backwards(int fd, off_t end, const TailQuery& query,
                             std::vector<std::string>& found) {
  constexpr off_t BLOCK = 64 * 1024;
  std::string buf;  // the file's bytes [pos, pos + buf.size()), not yet split into lines
  off_t pos = end;
  bool complete = false;  // buf ends with a line feed: anything after the last one is dropped
  for (;;) {
    while (complete && !buf.empty() && found.size() < query.count) {
      // The search starts before the line's own final line feed. For "a\nbb\n", five bytes, it
      // starts at index 3 and finds 1, so the line is the two bytes from index 2; the buffer then
      // shrinks to "a\n". A lone line feed has nothing before it to search.
      const auto prev = buf.size() >= 2 ? buf.rfind('\n', buf.size() - 2) : std::string::npos;
      if (prev == std::string::npos && pos > 0) break;  // the line begins in an earlier block
      const std::size_t from = prev == std::string::npos ? 0 : prev + 1;
      const std::string_view line(buf.data() + from, buf.size() - 1 - from);
      if (!line.empty() && (!query.keep || query.keep(line))) found.emplace_back(line);
      buf.resize(from);
    }
    // At pos 0 there is nothing earlier to read, and the loop above has by then used up every
    // complete line. A file without any line feed ends here with nothing found.
    if (found.size() >= query.count || pos == 0) return success();
    const off_t size = std::min(BLOCK, pos);
    pos -= size;
    std::string block(static_cast<std::size_t>(size), '\0');
    for (std::size_t got = 0; got < block.size();) {
      const ssize_t n =
          ::pread(fd, block.data() + got, block.size() - got, pos + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      // `end` came from an earlier size, so reaching the end of the file before it means the file
      // was cut meanwhile; without this test the loop would never finish.
      if (n == 0) return Error("the file became shorter while it was read");
      got += static_cast<std::size_t>(n);
    }
    // What is left in buf is the tail of a line that begins earlier, so the new block goes in
    // front of it. Lines longer than a block are pieced together over several rounds.
    buf.insert(0, block);
    if (!complete) {
      const auto nl = buf.rfind('\n');
      if (nl == std::string::npos) {
        buf.clear();  // no line feed yet: all of it belongs to the line being written
        continue;
      }
      buf.resize(nl + 1);
      complete = true;
    }
  }
}

}  // namespace

// The lenient reader of level names: any letter case, and "warning" as well as "warn".
// parse_json_line() adds its own exact check on top.
std::optional<Level> parse_level(std::string_view name) {
  std::string lower;
  for (char c : name)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::optional<system_clock::time_point> parse_timestamp(std::string_view text) {
  const auto day = parse_day(text);
  if (!day) return std::nullopt;
  system_clock::time_point tp = *day;
  std::size_t at = 10;
  // A bare date is accepted and means 00:00 UTC of that day.
  if (at == text.size()) return tp;
  int h = 0, m = 0, s = 0;
  // The length is tested before the two colons are indexed; `at` itself is in range because
  // parse_day() needs ten characters and a text of exactly ten has already returned.
  if (text[at] != 'T' || text.size() < at + 9 || text[at + 3] != ':' || text[at + 6] != ':')
    return std::nullopt;
  if (!take_digits(text, at + 1, 2, h) || !take_digits(text, at + 4, 2, m) ||
      !take_digits(text, at + 7, 2, s) || h > 23 || m > 59 || s > 59)
    return std::nullopt;
  tp += std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  at += 9;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t nanos = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[at++] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" is read as 5 with one digit and multiplied by ten
    // eight times to 500000000. More than nine digits are refused above, not rounded.
    for (; digits < 9; ++digits)
      nanos *= 10;
    tp += std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  // The 'Z' is optional, but nothing may follow it, so an offset such as "+01:00" is refused and
  // not silently read as UTC.
  if (at != text.size()) return std::nullopt;
  return tp;
}

Result<system_clock::time_point> parse_since(std::string_view text, system_clock::time_point now) {
  // Spans are tried first. They cannot be confused with times, since a date ends in a digit and a
  // full time in a digit or 'Z', none of which is a unit. Two characters at least means the number
  // is not empty.
  if (text.size() >= 2) {
    const char unit = text.back();
    const auto number = text.substr(0, text.size() - 1);
    const bool digits =
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    long long seconds_per = 0;
    switch (unit) {
      case 's':
        seconds_per = 1;
        break;
      case 'm':
        seconds_per = 60;
        break;
      case 'h':
        seconds_per = 3600;
        break;
      case 'd':
        seconds_per = 86400;
        break;
      default:
        break;
    }
    // With nine digits at most, std::stoll cannot go out of range. "10m" gives 10 * 60 = 600
    // seconds before `now`; a longer number falls through to parse_timestamp() and ends in the
    // error below.
    if (digits && seconds_per != 0 && number.size() <= 9) {
      const long long n = std::stoll(std::string(number));
      return now - std::chrono::seconds(n * seconds_per);
    }
  }
  if (auto tp = parse_timestamp(text)) return *tp;
  return Error(fmt::format(
      "invalid time \"{}\": give a UTC time such as 2026-12-16T10:00:00Z or 2026-12-16, or a span "
      "before now such as 90s, 10m, 2h or 3d",
      text));
}

Result<LogLine> parse_json_line(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return Error("not a JSON object");
  const auto string_at = [&](const nlohmann::json& object, const char* key) -> const std::string* {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // Points into `json` without copying, so these pointers are good only while `json` lives. Null
    // stands for both a missing key and a value that is not a string.
    return it->get_ptr<const std::string*>();
  };
  const auto* timestamp = string_at(json, "timestamp");
  const auto* level = string_at(json, "level");
  const auto* target = string_at(json, "target");
  const auto fields = json.find("fields");
  const std::string* message =
      fields != json.end() && fields->is_object() ? string_at(*fields, "message") : nullptr;
  if (!timestamp || !level || !target || !message)
    return Error("missing timestamp, level, fields.message or target");
  const auto tp = parse_timestamp(*timestamp);
  if (!tp) return Error(fmt::format("invalid timestamp: {}", *timestamp));
  // The Core writes exactly these names; nothing else is one of its lines.
  constexpr std::array<std::string_view, 5> NAMES{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  const auto lvl = parse_level(*level);
  // NAMES follows the order of Level, so the parsed level is its index. Comparing the text again
  // refuses what parse_level() lets through, such as "info" or "WARNING".
  if (!lvl || NAMES[static_cast<std::size_t>(*lvl)] != *level) {
    return Error(fmt::format("unknown level: {}", *level));
  }
  return LogLine{*tp, *lvl, *target, *message};
}

Result<std::vector<fs::path>> day_files(const fs::path& dir) {
  auto dir_fd = open_log_directory(dir);
  if (!dir_fd) return dir_fd.error();
  return list_day_files(dir_fd->get(), dir);
}

Result<std::vector<std::string>> last_lines(const fs::path& dir, const TailQuery& query) {
  auto dir_fd = open_log_directory(dir);
  if (!dir_fd) return dir_fd.error();
  auto files = list_day_files(dir_fd->get(), dir);
  if (!files) return files.error();
  std::optional<std::chrono::sys_days> first_day;
  if (query.since) first_day = std::chrono::floor<std::chrono::days>(*query.since);
  std::vector<std::string> found;  // newest first
  for (auto file = files->rbegin(); file != files->rend() && found.size() < query.count; ++file) {
    if (query.until && (query.until->file.empty() || file_before(query.until->file, *file)))
      continue;
    if (first_day && day_of_file(file->filename().native()) < first_day) break;
    const auto cannot_read = [&](const Error& e) {
      return e.wrap(fmt::format("cannot read {}", file->native()));
    };
    auto fd = open_for_reading(dir_fd->get(), *file);
    if (!fd) return cannot_read(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return cannot_read(os_error(errno));
    off_t end = st.st_size;
    if (query.until && *file == query.until->file) end = std::min(end, query.until->offset);
    if (auto read = lines_backwards(fd->get(), end, query, found); !read)
      return cannot_read(read.error());
  }
  std::reverse(found.begin(), found.end());
  return found;
}

Result<LogPosition> end_of_log(const fs::path& dir) {
  Follower follower(dir, {});
  if (auto end = follower.skip_to_end(); !end) return end.error();
  return follower.position();
}

Result<void> Follower::skip_to_end() {
  refused_.reset();
  auto dir_fd = take_directory(dir_, trust_, refused_);
  if (!dir_fd) return dir_fd.error();
  auto files = list_day_files(dir_fd->get(), dir_);
  if (!files) return files.error();
  LogPosition end;
  if (!files->empty()) {
    auto fd = take_day_file(dir_fd->get(), files->back(), trust_, refused_);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return os_error(errno);
    end = LogPosition{files->back(), st.st_size};
  }
  pos_ = end;
  partial_.clear();
  pending_.clear();
  return success();
}

Result<void> Follower::read_on(std::vector<std::string>& out) {
  // The directory is taken again at every read: one that went away and came back is read on.
  auto dir_fd = take_directory(dir_, trust_, refused_);
  if (!dir_fd) return dir_fd.error();
  auto fd = take_day_file(dir_fd->get(), pos_.file, trust_, refused_);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  // A file shorter than what was read is another file now: read it from its start.
  if (st.st_size < pos_.offset) {
    pos_.offset = 0;
    partial_.clear();
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), pos_.offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return success();
    pos_.offset += n;
    partial_.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (nl > from) out.emplace_back(partial_, from, nl - from);
    }
    partial_.erase(0, from);
  }
}

Result<std::vector<std::string>> Follower::poll() {
  refused_.reset();
  // Lines read before a failure are handed out by the next call, never twice.
  auto& out = pending_;
  for (;;) {
    if (!pos_.file.empty()) {
      if (auto r = read_on(out); !r) return r.error();
    }
    auto dir_fd = take_directory(dir_, trust_, refused_);
    if (!dir_fd) return dir_fd.error();
    auto files = list_day_files(dir_fd->get(), dir_);
    if (!files) return files.error();
    const auto next = std::find_if(files->begin(), files->end(), [&](const fs::path& f) {
      return pos_.file.empty() || file_before(pos_.file, f);
    });
    if (next == files->end()) return std::exchange(out, {});
    // The newer file exists, so the writer is done with the current one: read what it wrote
    // there since the read above before moving on.
    if (!pos_.file.empty()) {
      if (auto r = read_on(out); !r) return r.error();
      if (!partial_.empty()) out.push_back(std::exchange(partial_, {}));
    }
    pos_ = LogPosition{*next, 0};
  }
}

}  // namespace tessarine::log
