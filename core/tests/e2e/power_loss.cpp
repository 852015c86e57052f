/*
 * Works out which file states a power loss could leave behind after a recorded run of file calls,
 * and lays such a state out in real directories. take_snapshot captures names, inodes, bytes and
 * modes; build takes one snapshot from before the calls and one from the point of loss. It replays
 * the calls from the first, checks the result against the second, then combines the directory
 * changes that may survive with the lengths and modes each file may have. lay_out turns one
 * resulting state back into files. Device and inode keys tie it together: the snapshots and the
 * recorded calls must use the same form.
 */
#include "e2e/power_loss.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

namespace e2e::power {

namespace {

// Joins device and inode as "dev:ino", so two hard links to one file get the same key and a
// renamed file keeps its own.
std::string key_of(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Null means the open failed, which includes a symbolic link as the last component (O_NOFOLLOW);
// an empty file gives an empty string instead.
std::shared_ptr<const std::string> read_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto bytes = std::make_shared<std::string>();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string dir_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// compare() clamps the count to the length of s, so a string shorter than the prefix is simply
// unequal.
bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

enum class OpKind { create, rename, link, unlink };

// One change to a directory's entries, in the order of the calls. The names are full paths, the
// same strings that key Snapshot::names.
struct DirOp {
  OpKind kind;
  std::string dir;
  std::string a, b;   // the name (create, unlink), or from and to (rename, link)
  std::string inode;  // create: the new file
  // Set once an fsync of the directory follows the change; it then survives in every state.
  bool durable = false;
};

// Serves both the replay without loss and the rebuilding of each state after a loss, so the two
// follow the same rules.
void apply_op(const DirOp& op, std::map<std::string, std::string>& names) {
  switch (op.kind) {
    case OpKind::create:
      names[op.a] = op.inode;
      break;
    case OpKind::rename: {
      const auto from = names.find(op.a);
      if (from == names.end()) break;
      const std::string inode = from->second;
      const auto to = names.find(op.b);
      if (to != names.end() && to->second == inode) break;  // two names of one file: no-op
      names.erase(from);
      // Takes the name from whatever file held it. That file stays in the model only if another
      // name still leads to it.
      names[op.b] = inode;
      break;
    }
    case OpKind::link: {
      const auto from = names.find(op.a);
      // As with link(2), an existing target is not replaced.
      if (from != names.end() && names.count(op.b) == 0) names[op.b] = from->second;
      break;
    }
    case OpKind::unlink:
      names.erase(op.a);
      break;
  }
}

// Per file: what survives of it in any case, and what it is at the point.
struct FileLife {
  // Bytes sure to be on disk; consulted only while data_unflushed is set.
  long long durable_length = 0;
  bool data_unflushed = false;
  // A chmod moves mode_now alone; an fsync copies it to mode_durable. While the two differ, either
  // mode may be found after the loss.
  mode_t mode_now = 0;
  mode_t mode_durable = 0;
};

// At least three digits, with the setuid, setgid and sticky bits kept: 0644 gives "644", 04755
// gives "4755".
std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

// Records the tracked regular files directly inside dirs. Passing the previous snapshot saves
// rereading files whose inode, size and modification time are unchanged.
Snapshot take_snapshot(const std::vector<fs::path>& dirs, const Tracked& tracked,
                       const Snapshot* previous) {
  Snapshot snap;
  for (const auto& dir : dirs) {
    // With the error code given, a directory that cannot be opened yields no entries instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const auto path = entry.path().lexically_normal();
      if (!tracked(path)) continue;
      struct stat st {};
      // lstat, so that a symbolic link is skipped rather than recorded as the file it points to.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto key = key_of(st);
      snap.names[path.string()] = key;
      // A further name of a file already seen adds only to names; its content is held once.
      if (snap.files.count(key) == 0) {
        const std::string stamp = std::to_string(st.st_size) + ":" +
                                  std::to_string(st.st_mtim.tv_sec) + "." +
                                  std::to_string(st.st_mtim.tv_nsec);
        std::shared_ptr<const std::string> bytes;
        if (previous != nullptr) {
          const auto known = previous->files.find(key);
          if (known != previous->files.end() && known->second.stamp == stamp)
            bytes = known->second.bytes;
        }
        if (!bytes) bytes = read_bytes(path);
        // Bytes are non-null from here on, which build relies on when it asks for their size.
        if (!bytes) bytes = std::make_shared<std::string>();
        // The mode comes from this lstat even when the bytes are reused, because a chmod does not
        // change the modification time in the stamp.
        snap.files[key] =
            FileImage{std::move(bytes), static_cast<mode_t>(st.st_mode & 07777), stamp};
      }
    }
  }
  return snap;
}

// Two states with equal signatures count as the same. Names, content, length and mode go in, but
// no inode, so files that differ only in identity are not told apart.
std::string CrashState::signature(const ContentKey& content_key) const {
  std::vector<std::string> parts;
  for (const auto& file : files) {
    auto names = file.names;
    std::sort(names.begin(), names.end());
    std::string part;
    for (const auto& n : names)
      part += n + "|";
    // Only the surviving prefix is looked at, not the whole image.
    const std::string_view view(file.bytes->data(), file.length);
    std::string key = content_key ? content_key(names.front(), view) : std::string();
    // An empty key from content_key means it has no opinion on this content, so the hash stands
    // in.
    if (key.empty()) key = std::to_string(file.hash);
    part += key + ":" + std::to_string(file.length) + ":" + octal(file.mode);
    parts.push_back(std::move(part));
  }
  // Files arrive in inode order, which says nothing about their content; sorting makes the
  // signature independent of it.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts)
    out += p + "\n";
  return out;
}

// Runs in three stages: replay the calls into ops and lives, compare the replay with now, then
// enumerate the states. What cannot be modelled goes into problems, and the work continues.
Model build(const Snapshot& start, const std::set<std::string>& unflushed,
            const std::vector<FileCall>& calls, const Snapshot& now,
            const std::vector<fs::path>& dirs, const ContentKey& content_key) {
  Model model;
  std::set<std::string> dir_names;
  for (const auto& d : dirs)
    dir_names.insert(d.lexically_normal().string());
  // A name is followed when its directory is watched and a snapshot holds it, or a call made it.
  std::set<std::string> followed_names;
  for (const auto& [name, key] : start.names)
    followed_names.insert(name);
  for (const auto& [name, key] : now.names)
    followed_names.insert(name);
  const auto watched_dir = [&](const std::string& path) {
    return dir_names.count(dir_of(path)) != 0;
  };

  std::map<std::string, FileLife> lives;
  for (const auto& [key, image] : start.files) {
    FileLife life;
    life.durable_length = static_cast<long long>(image.bytes->size());
    life.mode_now = life.mode_durable = image.mode;
    lives[key] = life;
  }
  for (const auto& name : unflushed) {
    const auto it = start.names.find(name);
    if (it == start.names.end()) continue;
    // Nothing of this file is sure to be on disk, so a loss may leave it empty even if no call
    // touches it.
    lives[it->second].durable_length = 0;
    lives[it->second].data_unflushed = true;
  }

  std::vector<DirOp> ops;
  std::map<std::string, std::string> names = start.names;             // the replay without loss
  std::map<std::string, std::shared_ptr<const std::string>> flushed;  // file -> bytes flushed
  std::map<std::string, FileImage> flushed_images;
  // Replays and records together, so names always reflects the operations in ops so far.
  auto add_op = [&](DirOp op) {
    apply_op(op, names);
    ops.push_back(std::move(op));
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const std::string where = "call #" + std::to_string(i + 1) + " (" + call.describe() + ")";
    // Without a result it is unknown whether the call took effect, so it is reported and left out
    // of the replay.
    if (!call.result) {
      model.problems.push_back(where + " has no outcome");
      continue;
    }
    const long long r = *call.result;
    const std::string& n = call.name;
    const std::string path0 = call.paths.empty() ? "" : call.paths[0];
    const std::string inode0 = call.inodes.empty() ? "" : call.inodes[0];
    if (n == "rename" || n == "renameat" || n == "renameat2" || n == "link" || n == "linkat") {
      if (r != 0 || call.paths.size() != 2) continue;
      const auto& a = call.paths[0];
      const auto& b = call.paths[1];
      if (!watched_dir(a) && !watched_dir(b)) continue;
      // States are built by cutting each directory's changes independently, which could not
      // express one change that belongs to two directories.
      if (dir_of(a) != dir_of(b)) {
        model.problems.push_back(where + ": across directories, which the model does not follow");
        continue;
      }
      followed_names.insert(b);
      add_op(DirOp{starts_with(n, "rename") ? OpKind::rename : OpKind::link, dir_of(a), a, b, ""});
    } else if (n == "unlink" || n == "unlinkat") {
      if (r != 0 || !watched_dir(path0)) continue;
      add_op(DirOp{OpKind::unlink, dir_of(path0), path0, "", ""});
    } else if (n == "open" || n == "openat" || n == "openat2" || n == "creat") {
      if (r < 0 || !watched_dir(path0)) continue;
      // No inode before the call together with O_CREAT means this call made the file.
      if (inode0.empty() && (call.arg & O_CREAT) != 0) {
        followed_names.insert(path0);
        FileLife life;  // empty, and its name not yet on disk
        const auto image = now.files.find(call.opened);
        // Both modes start equal, so creation alone gives no mode variant. A file gone by the
        // point of loss has no image in now and gets 0644.
        life.mode_now = life.mode_durable = image != now.files.end() ? image->second.mode : 0644;
        lives[call.opened] = life;
        add_op(DirOp{OpKind::create, dir_of(path0), path0, "", call.opened});
      } else if ((call.arg & O_TRUNC) != 0 && lives.count(inode0) != 0) {
        // The old bytes are given up at once: after a truncation nothing counts as durable until
        // the next flush.
        lives[inode0].data_unflushed = true;
        lives[inode0].durable_length = 0;
      }
    } else if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" ||
               n == "pwritev2" || n == "ftruncate" || n == "fallocate" || n == "truncate") {
      if (r < 0) continue;
      // durable_length stays as it was, so what was flushed earlier remains the shortest length
      // considered.
      if (lives.count(inode0) != 0) lives[inode0].data_unflushed = true;
    } else if (n == "fsync" || n == "fdatasync") {
      if (r != 0) continue;
      // Flushing a directory covers the changes made in it so far and not later ones, so its
      // durable changes always come before its pending ones.
      if (dir_names.count(path0) != 0) {
        for (auto& op : ops)
          if (op.dir == path0) op.durable = true;
      } else if (lives.count(inode0) != 0) {
        auto& life = lives[inode0];
        // The bytes flushed: all that is known of a file replaced before the point.
        if (call.size >= 0 && call.data.size() == static_cast<std::size_t>(call.size))
          flushed[inode0] = std::make_shared<const std::string>(call.data);
        life.durable_length = call.size;
        life.data_unflushed = false;
        // fdatasync need not write the mode, so only fsync settles it.
        if (n == "fsync") life.mode_durable = life.mode_now;
      }
    } else if (n == "fchmod" || n == "chmod" || n == "fchmodat") {
      if (r != 0) continue;
      if (lives.count(inode0) != 0) lives[inode0].mode_now = static_cast<mode_t>(call.arg & 07777);
    } else if (n == "mkdir" || n == "mkdirat") {
      continue;  // the watched directories themselves, which exist
    } else if (r >= 0 && watched_dir(path0)) {
      // A successful call on a watched path that the replay does not know may have changed
      // something, so it is reported rather than ignored.
      model.problems.push_back(where + ": not in the model");
    }
  }

  // Without loss the replay must end where the files are.
  for (const auto& name : followed_names) {
    const auto replayed = names.find(name);
    const auto found = now.names.find(name);
    const std::string a = replayed == names.end() ? "absent" : replayed->second;
    const std::string b = found == now.names.end() ? "absent" : found->second;
    if (a != b)
      model.problems.push_back("the replay leaves " + name + " " + a + ", the files show " + b);
  }

  // The directories with unflushed operations, each with the operations in order.
  std::map<std::string, std::vector<std::size_t>> pending;
  // Holds indices into ops, ascending, so a position in the list is the order of the change within
  // its directory.
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (!ops[i].durable) pending[ops[i].dir].push_back(i);
  model.unflushed_operations = 0;
  for (const auto& [dir, list] : pending)
    model.unflushed_operations += list.size();
  std::vector<std::string> pending_dirs;
  for (const auto& [dir, list] : pending)
    pending_dirs.push_back(dir);

  for (const auto& [key, bytes] : flushed)
    flushed_images[key] = FileImage{bytes, lives[key].mode_now, ""};
  // Prefers the content at the point of loss, then the last flushed bytes of a file replaced
  // since, then the starting content. Null means none of them knows the file.
  const auto image_of = [&](const std::string& key) -> const FileImage* {
    if (const auto it = now.files.find(key); it != now.files.end()) return &it->second;
    if (const auto it = flushed_images.find(key); it != flushed_images.end()) return &it->second;
    if (const auto it = start.files.find(key); it != start.files.end()) return &it->second;
    return nullptr;
  };

  std::set<std::string> seen;
  // Hashes of file prefixes, each computed once (an executable is tens of megabytes).
  std::map<std::pair<const std::string*, std::size_t>, std::size_t> hashes;
  // The address can serve as key because the snapshots and flushed keep the bytes alive throughout
  // the enumeration.
  const auto hash_of = [&](const std::shared_ptr<const std::string>& bytes, std::size_t length) {
    const auto key = std::make_pair(bytes.get(), length);
    const auto it = hashes.find(key);
    if (it != hashes.end()) return it->second;
    const auto h = std::hash<std::string_view>{}(std::string_view(bytes->data(), length));
    hashes.emplace(key, h);
    return h;
  };
  // cut[d]: how many of the unflushed operations of pending_dirs[d] survive; counted down from
  // all of them, so that the first state is the one without loss.
  std::vector<std::size_t> cut;
  for (const auto& dir : pending_dirs)
    cut.push_back(pending[dir].size());
  // One round per combination of cuts. Two directories with 2 and 1 pending changes give 3 * 2 = 6
  // rounds; with nothing pending there is a single round.
  for (bool more = true; more;) {
    std::map<std::string, std::string> kept_names = start.names;
    std::string label;
    for (std::size_t d = 0; d < pending_dirs.size(); ++d) {
      const auto total = pending[pending_dirs[d]].size();
      if (cut[d] != total) {
        label += (label.empty() ? "" : "; ") + pending_dirs[d] + ": " + std::to_string(cut[d]) +
                 " of " + std::to_string(total) + " unflushed entry changes kept";
      }
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
      bool keep = ops[i].durable;
      if (!keep) {
        const auto d = static_cast<std::size_t>(
            std::find(pending_dirs.begin(), pending_dirs.end(), ops[i].dir) - pending_dirs.begin());
        const auto& list = pending[ops[i].dir];
        const auto rank =
            static_cast<std::size_t>(std::find(list.begin(), list.end(), i) - list.begin());
        // Keeps a prefix of the directory's pending changes: with pending operations 0, 3 and 5
        // and a cut of 2, operations 0 and 3 survive and 5 is lost.
        keep = rank < cut[d];
      }
      if (keep) apply_op(ops[i], kept_names);
    }

    // The files reached, each with the variants its unflushed data and mode allow.
    std::map<std::string, std::vector<std::string>> by_file;
    // Grouping by inode keeps hard links together, so all names of a file share one length and
    // mode in a state.
    for (const auto& [name, key] : kept_names)
      by_file[key].push_back(name);
    struct Choice {
      StateFile file;
      std::vector<std::pair<std::size_t, mode_t>> variants;  // whole and current first
    };
    std::vector<Choice> choices;
    bool complete = true;
    for (const auto& [key, file_names] : by_file) {
      const FileImage* image = image_of(key);
      if (image == nullptr) {
        model.problems.push_back("no content known for " + file_names.front());
        // A state with a file of unknown content cannot be laid out, so this whole round yields
        // none.
        complete = false;
        continue;
      }
      Choice c;
      c.file.names = file_names;
      c.file.bytes = image->bytes;
      const auto full = image->bytes->size();
      std::vector<std::size_t> lengths = {full};
      std::vector<mode_t> modes = {image->mode};
      if (const auto life = lives.find(key); life != lives.end()) {
        if (life->second.data_unflushed) {
          // The candidates are whole, halfway and durable only: 100 bytes with 40 durable give
          // 100, 70 and 40. Coinciding lengths are added once, so 1 byte with 0 durable gives just
          // 1 and 0.
          const auto durable = std::min<std::size_t>(
              static_cast<std::size_t>(std::max<long long>(life->second.durable_length, 0)), full);
          for (const auto len : {(durable + full) / 2, durable})
            if (std::find(lengths.begin(), lengths.end(), len) == lengths.end())
              lengths.push_back(len);
        }
        if (life->second.mode_durable != image->mode) modes.push_back(life->second.mode_durable);
      }
      // Lengths and modes vary independently: three lengths and two modes make six variants. The
      // first is the whole file in its current mode, which the labels below compare against.
      for (const auto len : lengths)
        for (const auto mode : modes)
          c.variants.emplace_back(len, mode);
      choices.push_back(std::move(c));
    }
    if (complete) {
      // One index per file into its variants. With no files left the loop still runs once and
      // gives the empty state.
      std::vector<std::size_t> pick(choices.size(), 0);
      for (bool next = true; next;) {
        CrashState state;
        state.label = label;
        for (std::size_t f = 0; f < choices.size(); ++f) {
          StateFile file = choices[f].file;
          file.length = choices[f].variants[pick[f]].first;
          file.mode = choices[f].variants[pick[f]].second;
          file.hash = hash_of(file.bytes, file.length);
          if (file.length != file.bytes->size()) {
            state.label += (state.label.empty() ? "" : "; ") + file.names.front() + ": " +
                           std::to_string(file.length) + " of " +
                           std::to_string(file.bytes->size()) + " bytes";
          }
          if (file.mode != choices[f].variants[0].second) {
            state.label += (state.label.empty() ? "" : "; ") + file.names.front() + ": mode " +
                           octal(file.mode) + " instead of " + octal(choices[f].variants[0].second);
          }
          state.files.push_back(std::move(file));
        }
        // Different cuts and variants can lead to the same files; only the first is kept, with its
        // label.
        if (seen.insert(state.signature(content_key)).second)
          model.states.push_back(std::move(state));
        next = false;
        // Counts like an odometer with the first file turning fastest: for 3 and 2 variants,
        // (0,0), (1,0), (2,0), (0,1) and so on. A wheel that runs out returns to 0 and carries to
        // the next; when all have run out, next stays false.
        for (std::size_t f = 0; f < pick.size() && !next; ++f) {
          if (++pick[f] < choices[f].variants.size()) {
            next = true;
          } else {
            pick[f] = 0;
          }
        }
      }
    }
    more = false;
    // The same odometer counting down: from (2,1) through (1,1) and (0,1) to (2,0), ending after
    // (0,0), when no wheel can go lower.
    for (std::size_t d = 0; d < cut.size() && !more; ++d) {
      if (cut[d] > 0) {
        --cut[d];
        more = true;
      } else {
        cut[d] = pending[pending_dirs[d]].size();
      }
    }
  }
  return model;
}

// Replaces the tracked entries of dirs with the files of the state; entries that are not tracked
// stay as they are.
void lay_out(const CrashState& state, const std::vector<fs::path>& dirs, const Tracked& tracked) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    // Paths are collected first so that nothing is removed while the directory is still being
    // iterated.
    std::vector<fs::path> gone;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (tracked(entry.path().lexically_normal())) gone.push_back(entry.path());
    for (const auto& path : gone)
      fs::remove_all(path, ec);
  }
  for (const auto& file : state.files) {
    const auto& first = file.names.front();
    // Created with 0600 so it can be written whatever its final mode; the fchmod afterwards sets
    // that mode exactly, unaffected by the umask.
    const int fd = ::open(first.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so it continues from where the last one stopped, up
    // to the state's length rather than the size of the image.
    while (done < file.length) {
      const ssize_t n = ::write(fd, file.bytes->data() + done, file.length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    (void)::fchmod(fd, file.mode);
    ::close(fd);
    // The remaining names become hard links to the first, so they share one inode as they did in
    // the model.
    for (std::size_t i = 1; i < file.names.size(); ++i)
      (void)::link(first.c_str(), file.names[i].c_str());
  }
}

}  // namespace e2e::power
