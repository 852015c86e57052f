// tessarine-ctl: the operator's control client. Sends one request on the Core's control socket
// and prints the reply in words; waits for an update's outcome in the Core's log; shows the log;
// and shows the whole installation at a glance with `status`. One file per subcommand; this one
// holds the table of subcommands and the usage text built from it.
#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "common/quoted_path.hpp"
#include "common/result.hpp"
#include "ipc/message.hpp"
#include "logs.hpp"
#include "socket.hpp"
#include "status.hpp"
#include "update.hpp"

using namespace tessarine;
using namespace tessarine::ctl;

namespace {

using Args = std::vector<std::string>;  // the arguments after the subcommand's name

constexpr std::string_view USAGE_HEAD =
    "Usage: tessarine-ctl [--json] <command>\n"
    "Commands:\n";
constexpr std::string_view PING_USAGE =
    "  ping [--version V]                 check that the Core answers\n";
constexpr std::string_view CLEAR_DISTRESS_USAGE =
    "  clear-distress                     clear the distress flag and the crash count\n";
constexpr std::string_view HELP_USAGE =
    "  help [COMMAND]                     this text, or one command's (also --help, -h)\n";

// A subcommand: its name, its lines of the usage text, and its parser and runner joined: the
// arguments are parsed into the runner's options, and a parse error is a usage error.
struct Subcommand {
  std::string_view name;
  std::string_view usage;
  std::function<int(const Args&, bool json)> main;
  std::string_view notes = {};  // printed after the usage by `help NAME`
};

int usage_error(const std::string& why);
int run_help(const Args& args, bool json);

template <class Options, class Parse>
Subcommand subcommand(std::string_view name, std::string_view usage, Parse parse,
                      int (*run)(const Options&, bool json), std::string_view notes = {}) {
  return {name, usage,
          [parse, run](const Args& args, bool json) {
            Result<Options> options = parse(args);
            if (!options) return usage_error(options.error().message());
            return run(*options, json);
          },
          notes};
}

struct NoOptions {};
Result<NoOptions> no_arguments(std::string_view name, const Args& args) {
  if (!args.empty()) return Error(std::string(name) + " takes no arguments");
  return NoOptions{};
}

// ---- The requests that are one round trip
// --------------------------------------------------------

Result<IpcMessage> parse_ping(const Args& args) {
  IpcMessage request;
  request.type = "PING";
  if (args.size() == 2 && args[0] == "--version") {
    request.version = args[1];
  } else if (!args.empty()) {
    return Error("ping takes only --version V");
  }
  return request;
}

int run_request(const IpcMessage& request, bool json) {
  auto answer = ask(request);
  if (auto* status = std::get_if<int>(&answer)) return *status;
  const auto& a = std::get<Answer>(answer);
  return report(a.reply, a.raw, json);
}

int run_clear_distress(const NoOptions&, bool json) {
  IpcMessage request;
  request.type = "CLEAR_DISTRESS";
  return run_request(request, json);
}

int run_status_command(const NoOptions&, bool json) {
  return run_status(json);
}

// ---- The table ---------------------------------------------------------------------------------

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      subcommand("ping", PING_USAGE, parse_ping, run_request),
      subcommand(
          "status", STATUS_USAGE, [](const Args& a) { return no_arguments("status", a); },
          run_status_command),
      subcommand(
          "apply-update", APPLY_UPDATE_USAGE,
          [](const Args& a) { return parse_update(UpdateKind::Command, a); }, run_update,
          WAIT_USAGE),
      subcommand(
          "core-update", CORE_UPDATE_USAGE,
          [](const Args& a) { return parse_update(UpdateKind::Core, a); }, run_update, WAIT_USAGE),
      subcommand(
          "clear-distress", CLEAR_DISTRESS_USAGE,
          [](const Args& a) { return no_arguments("clear-distress", a); }, run_clear_distress),
      subcommand("logs", LOGS_USAGE, parse_logs, run_logs),
      subcommand(
          "help", HELP_USAGE, [](const Args& a) { return Result<Args>(a); }, run_help),
  };
  return table;
}

std::string usage() {
  std::string text(USAGE_HEAD);
  for (const auto& s : subcommands())
    text += s.usage;
  text += WAIT_USAGE;
  return text;
}

int usage_error(const std::string& why) {
  // `why` may quote the operator's arguments.
  to_stderr << "tessarine-ctl: " << escaped_text(why) << "\n\n" << usage();
  return 1;
}

const Subcommand* find_subcommand(std::string_view name) {
  for (const auto& s : subcommands())
    if (s.name == name) return &s;
  return nullptr;
}

// One subcommand's usage: its lines of the usage text, its synopsis after "Usage:" and its
// description without the column it has in the table, then its notes.
std::string command_usage(const Subcommand& s) {
  std::string text = "Usage: tessarine-ctl [--json] ";
  std::string_view lines = s.usage;
  for (bool first = true; !lines.empty(); first = false) {
    const auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (first) {
      // The synopsis; the description shares its line when the synopsis is short.
      const auto gap = line.find("  ");
      text += std::string(line.substr(0, gap)) + "\n";
      if (gap == std::string_view::npos) continue;
      line.remove_prefix(line.find_first_not_of(' ', gap));
    }
    text += "  " + std::string(line) + "\n";
  }
  text += s.notes;
  return text;
}

// `help [COMMAND]`, `--help`, `-h`, and `COMMAND --help`: the usage on standard output.
int run_help(const Args& args, bool /*json*/) {
  if (args.empty()) {
    to_stdout << usage();
    return 0;
  }
  const auto* s = args.size() == 1 ? find_subcommand(args[0]) : nullptr;
  if (s == nullptr) {
    return usage_error(args.size() == 1 ? "unknown command: " + args[0]
                                        : "help takes at most one command");
  }
  to_stdout << command_usage(*s);
  return 0;
}

bool is_help_flag(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

}  // namespace

int main(int argc, char** argv) {
  // The check of an update file holds a lease on it for a moment; an open for writing meanwhile
  // has the kernel send SIGIO, which by default would end the client.
  std::signal(SIGIO, SIG_IGN);
  Args args(argv + 1, argv + argc);
  bool json = false;
  std::erase_if(args, [&](const std::string& a) { return a == "--json" ? (json = true) : false; });
  if (args.empty()) return usage_error("no command given");

  const std::string command = args[0];
  args.erase(args.begin());
  if (is_help_flag(command)) return run_help({}, json);
  const auto* s = find_subcommand(command);
  if (s == nullptr) return usage_error("unknown command: " + command);
  if (std::any_of(args.begin(), args.end(), is_help_flag)) return run_help({command}, json);
  return s->main(args, json);
}
