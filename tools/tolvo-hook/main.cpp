// tolvo-hook: the command Claude Code runs on its hook events. It reads the event's JSON from
// standard input, keeps what the desk shows and leaves it in the hook spool for the daemon,
// which takes it at its next wait tick. It never talks to the daemon, so a daemon that is busy,
// hung or not running costs it nothing; it prints nothing and exits 0 whatever happens, since
// Claude Code takes a hook's output and status as a verdict on its own action.
//
//   tolvo-hook                 (as a hook: the event's JSON on standard input)
//   tolvo-hook --install | --uninstall | --status | --help | --version

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "hooks/claude_hook_settings.h"
#include "hooks/hook_input.h"
#include "hooks/hook_spool.h"
#include "platform_base/clock.h"
#include "platform_base/console.h"

namespace {

const char* const USAGE =
    "usage: tolvo-hook [--install | --uninstall | --status | --help | --version]\n"
    "Without an argument, tolvo-hook is Claude Code's hook: it reads the event's JSON on\n"
    "standard input and leaves it for the Tolvo daemon, printing nothing.\n"
    "  --install    add Tolvo's hook to ~/.claude/settings.json (Notification, Stop,\n"
    "               UserPromptSubmit, SessionEnd)\n"
    "  --uninstall  remove Tolvo's hook from it, and nothing else\n"
    "  --status     say whether Tolvo's hook is in place\n";

void run_as_hook() {
  // One byte over the bound, so that a larger input is seen to be larger and ignored.
  const std::string input =
      tolvo::read_standard_input(tolvo::HOOK_PAYLOAD_MAX + 1, tolvo::HOOK_INPUT_WAIT_S);
  const std::optional<tolvo::HookEvent> event =
      tolvo::hook_event_from_payload(input, tolvo::now(), tolvo::new_hook_event_id());
  if (event) tolvo::put_hook_event(tolvo::hook_spool_folder(), *event);
}

int report(const tolvo::HookSettingsOutcome& outcome) {
  std::fprintf(outcome.result == tolvo::HookSettingsResult::FAILED ? stderr : stdout,
               "tolvo-hook: %s\n", outcome.message.c_str());
  return outcome.result == tolvo::HookSettingsResult::FAILED ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {
    try {
      run_as_hook();
    } catch (...) {
      // Whatever went wrong, Claude Code goes on undisturbed: the event is lost, nothing more.
    }
    return 0;
  }
  const std::vector<std::string> args = tolvo::utf8_arguments(argc, argv);
  tolvo::binary_stdout();
  tolvo::utf8_console_output();
  const std::string& arg = args.at(1);
  if (args.size() > 2) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  try {
    const std::string settings = tolvo::claude_settings_path();
    const std::string command = tolvo::hook_command(tolvo::tolvo_hook_program());
    if (arg == "--install") return report(tolvo::install_claude_hooks(settings, command));
    if (arg == "--uninstall") return report(tolvo::uninstall_claude_hooks(settings));
    if (arg == "--status") {
      const tolvo::HookStatus status = tolvo::claude_hook_status(settings, command);
      std::printf("tolvo-hook: %s\n", status.message.c_str());
      switch (status.state) {
        case tolvo::HookInstallState::INSTALLED:
          return 0;
        case tolvo::HookInstallState::OUTDATED:
        case tolvo::HookInstallState::NOT_INSTALLED:
          return 1;
        case tolvo::HookInstallState::UNREADABLE:
          return 2;
      }
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvo-hook: error: %s\n", e.what());
    return 1;
  }
  if (arg == "--help" || arg == "-h") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (arg == "--version") {
    std::printf("tolvo-hook %s\n", TOLVO_VERSION);
    return 0;
  }
  std::fputs(USAGE, stderr);
  std::fprintf(stderr, "tolvo-hook: error: unknown argument %s\n", arg.c_str());
  return 2;
}
