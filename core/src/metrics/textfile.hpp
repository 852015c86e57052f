// The figures file in node_exporter's textfile directory: kept only when the directory exists
// when the Core starts, replaced whole by a rename so that a scrape never reads half a file, and
// rewritten only when its text changes. Owned by the supervision loop and used on its thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessarine {

class TextfileWriter {
 public:
  // `dir` empty: no file is ever kept (the component tests' default).
  explicit TextfileWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Looks once for the directory: when it is missing, logs one DEBUG line and keeps nothing for
  // the rest of the run. Touches no file.
  void start();
  bool kept() const { return kept_; }
  std::filesystem::path path() const;

  // Replaces the file with `text` unless the last write left exactly that text there. A failure
  // is logged as one WARN line per streak of failures and is otherwise ignored: the figures
  // are for looking at, and the next change writes all of them again.
  void write(std::string_view text);

  // The replace itself, without the change check and the log: the directory is opened without
  // following a link, the temporary file is made afresh beside the target (never through a
  // link), given mode 0644, written whole and renamed over the target. On failure the target is
  // as it was and no temporary file is left.
  static Result<void> replace(const std::filesystem::path& dir, std::string_view name,
                              std::string_view text);

 private:
  std::filesystem::path dir_;
  bool kept_ = false;
  // The text on disk since the last successful write.
  std::optional<std::string> written_;
  bool failing_ = false;
};

}  // namespace tessarine
