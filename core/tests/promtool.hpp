// Prometheus' own checker on a figures text: `promtool check metrics` reads the exposition
// format on its standard input, refuses a line it cannot parse and names every finding of its
// lint (a name or suffix against the conventions, a missing HELP). The rendering's unit test and
// the end-to-end test of the real Core's file both ask it. Free of GoogleTest.
#pragma once

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "test_support.hpp"

extern char** environ;

namespace tessarine::testing_support {

// Where Debian's package `prometheus` puts it (scripts/install-deps.sh --test installs it).
inline const std::filesystem::path PROMTOOL = "/usr/bin/promtool";

struct PromtoolVerdict {
  std::string error;  // why promtool could not be asked; "" when it ran
  int exit_status = -1;
  std::string output;  // its standard output and error together: empty when it found nothing
};

// The text goes in through a memfd rather than a pipe, so no write can block on a child that
// reads nothing, and no SIGPIPE can come from one that left early.
inline PromtoolVerdict promtool_check_metrics(std::string_view text) {
  PromtoolVerdict verdict;
  const int input = ::memfd_create("figures", MFD_CLOEXEC);
  if (input < 0) {
    verdict.error = std::string("memfd_create: ") + std::strerror(errno);
    return verdict;
  }
  for (std::size_t done = 0; done < text.size();) {
    const auto n = ::write(input, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      verdict.error = std::string("write: ") + std::strerror(errno);
      ::close(input);
      return verdict;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(input, 0, SEEK_SET);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    verdict.error = std::string("pipe2: ") + std::strerror(errno);
    ::close(input);
    return verdict;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  const std::string program = PROMTOOL.native();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("check"),
                  const_cast<char*>("metrics"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input);
  ::close(output[1]);
  if (rc != 0) {
    verdict.error = "cannot run " + program + ": " + std::strerror(rc);
    ::close(output[0]);
    return verdict;
  }
  verdict.output = read_to_end_and_close(output[0]);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) {
    verdict.error = std::string("waitpid: ") + std::strerror(errno);
  } else if (WIFEXITED(status)) {
    verdict.exit_status = WEXITSTATUS(status);
  } else {
    verdict.error = program + " was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return verdict;
}

}  // namespace tessarine::testing_support
