#include "platform/unix/unit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/fd.hpp"
#include "common/self_exe.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"

namespace tessarine {

namespace {

// The path of the running program as the kernel reports it, as UTF-8 text.
Result<std::string> running_executable() {
  const auto path = self_executable();
  if (!path) return path.error();
  return to_utf8_lossy(path->native());
}

// Creates or truncates `path` and writes `text` into it, with mode 0644 whatever the umask or
// the mode an existing file had: the service manager runs what the unit says as root. Never
// through a symbolic link (ELOOP), and only into a regular file: the truncation waits until
// fstat has said so, and O_NONBLOCK keeps a FIFO from holding the Core.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0644) != 0) return os_error(errno);
  if (auto written = write_all(fd.get(), text); !written) return written;
  return fd.close();
}

// Runs the host's systemctl, with the Core's standard streams and the fixed tool environment,
// and waits for it; every failure is ignored. Never found through PATH: whoever sets the
// environment of a root shell does not choose what the Core runs.
void run_systemctl(const std::filesystem::path& systemctl, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.environment = &TOOL_ENVIRONMENT;
  auto spawned = spawn_process(systemctl.native(), argv, options);
  if (spawned) (void)wait_child(spawned->pid);
}

}  // namespace

std::string unit_text(const std::string& executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=Tessarine Command Supervisor Service\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} -m svc\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      executable);
}

Result<void> install_unit(const std::filesystem::path& unit_path) {
  auto executable = running_executable();
  if (!executable) return executable.error();
  if (auto written = write_whole_file(unit_path, unit_text(*executable)); !written)
    return written.error();
  write_fixed(1, fmt::format("Service unit installed at {}\n"
                             "Enable and start with:\n"
                             "  sudo systemctl daemon-reload\n"
                             "  sudo systemctl enable --now tessarine-core\n",
                             unit_path.native()));
  return success();
}

void uninstall_unit(const std::filesystem::path& unit_path,
                    const std::filesystem::path& systemctl) {
  run_systemctl(systemctl, {"disable", "--now", "tessarine-core"});
  ::unlink(unit_path.c_str());
  run_systemctl(systemctl, {"daemon-reload"});
  write_fixed(1, "Service uninstalled.\n");
}

}  // namespace tessarine
