// What a file is, independent of the names it goes by: its device and inode. Compared to tell
// whether a name still names the file it named before (the control socket's file at the stop,
// an update file from its check to its move, the running Core's executable).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace tessarine {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino};
}

// The identity of what `path` names now, without following a final link; FileIdentity{} (which
// no file has) when it names nothing.
inline FileIdentity identity_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return identity_of(st);
}

}  // namespace tessarine
