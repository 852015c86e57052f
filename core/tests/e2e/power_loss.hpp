// What a power cut may leave on disk, for the crash tests: from the file calls a traced process
// made (syscall_tracer.hpp) and the files before and after them, every state of the watched
// directories that a journaling file system may come back with, and the means to lay such a
// state out for the real Core to start on. Used from one test thread.
//
// The model, for a cut at a point P of the traced run (every call before P made, none after):
//
// - Directory entries. A call that adds, replaces or removes a name (a creating open, rename,
//   link, unlink) is an operation on that name's directory, and is atomic: it survives whole or
//   not at all. An fsync of the directory makes every earlier operation on it survive. Of the
//   operations made since, any newest-first part may be lost: the directory comes back as after
//   some prefix of them. Each directory is cut on its own. An fsync of a file says nothing of its
//   name.
// - File data and mode. fsync makes a file's data and mode survive as they are at that moment,
//   fdatasync its data. Data written since may be missing, from the end: the file comes back as
//   long as at its last flush (empty when never flushed), half-way to its length, or whole. A
//   mode set since the last fsync may come back as before.
// - The start. The layout before the traced run is on disk, except the files named as arriving
//   unflushed (an update file its writer may not have flushed), whose data is as if never
//   flushed.
//
// Data variants are only made for the files some name reaches in the directory state at hand,
// and equal states are made once. The content of a file replaced before the point is known
// from the bytes its last flush made durable (the tracer reads files of up to 64 KiB there).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/syscall_tracer.hpp"

namespace e2e::power {

namespace fs = std::filesystem;

// Which files of the watched directories the model follows (the others, a test's own records
// for one, are left as they are).
using Tracked = std::function<bool(const fs::path&)>;

struct FileImage {
  std::shared_ptr<const std::string> bytes;
  mode_t mode = 0;
  std::string stamp;  // size and modification time: equal for a file not written in between
};

// The followed files of the directories as they are: name -> "dev:ino", "dev:ino" -> image.
struct Snapshot {
  std::map<std::string, std::string> names;
  std::map<std::string, FileImage> files;
};
// A file that `previous` holds with the same stamp is not read again: its bytes are shared.
Snapshot take_snapshot(const std::vector<fs::path>& dirs, const Tracked& tracked,
                       const Snapshot* previous = nullptr);

// One file of a crash state, under all of its names.
struct StateFile {
  std::vector<std::string> names;
  std::shared_ptr<const std::string> bytes;
  std::size_t length = 0;  // the first `length` bytes survive
  mode_t mode = 0;
  std::size_t hash = 0;  // of those bytes
};

// What stands for a file's bytes in a signature: a text for bytes that count as equal whatever
// they hold besides (a record that differs only in a process ID, say), or "" for a hash of all.
using ContentKey = std::function<std::string(const std::string& name, std::string_view bytes)>;

struct CrashState {
  std::vector<StateFile> files;
  std::string label;  // what was lost ("" for nothing)
  // Equal for equal layouts (names, links, bytes or their keys, modes).
  std::string signature(const ContentKey& content_key = {}) const;
};

struct Model {
  // Every state the cut may leave; the first is the state without loss (the kill state).
  std::vector<CrashState> states;
  // Why the model could not follow the run (a call without an outcome, a rename across
  // directories, a replay that does not end at the files found, ...); empty when it could.
  std::vector<std::string> problems;
  // Directory operations not yet flushed at the point.
  std::size_t unflushed_operations = 0;
};

// `calls`: the file calls of the run up to the point (the call killed at, if any, excluded).
// `dirs`: the watched directories; `unflushed`: names whose data is not on disk at the start.
Model build(const Snapshot& start, const std::set<std::string>& unflushed,
            const std::vector<FileCall>& calls, const Snapshot& now,
            const std::vector<fs::path>& dirs, const ContentKey& content_key = {});

// Replaces the followed files of `dirs` by those of `state`.
void lay_out(const CrashState& state, const std::vector<fs::path>& dirs, const Tracked& tracked);

}  // namespace e2e::power
