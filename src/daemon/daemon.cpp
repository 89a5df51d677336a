#include "daemon/daemon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/excerpt.h"
#include "core/log.h"
#include "daemon/cli.h"
#include "daemon/save_handler.h"
#include "daemon/worker.h"
#include "platform/core_dumps.h"
#include "platform/file_lock.h"
#include "platform/instance_name.h"
#include "platform_base/small_file.h"
#include "platform/stop_signals.h"
#include "platform_base/console.h"
#include "platform_base/log_file.h"
#include "platform_base/paths.h"
#include "settings/config.h"
#include "shell/instance.h"
#include "shell/notifier.h"
#include "shell/start_up_problem.h"
#include "shell/tray.h"
#include "sources/claude/credentials.h"

namespace tolvo {
namespace {

// How long an interrupt waits for the running link to close its port or connection: one tick
// of the inter-poll wait plus a little.
constexpr int STOP_GRACE_MS = (TICK + 1) * 1000;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restore_console_code_page();
  std::_Exit(status);
}

// The events the worker, the window and the interrupt watcher share, and whether an interrupt
// (rather than the window's Quit) is ending the program.
struct Events {
  Event stop, wake, reload;
  std::atomic<bool> interrupted{false};
};

// Two daemons on one settings file and one desk device work against each other (each
// refreshes the Claude token, each holds the link). The first daemon of a user holds the
// returned lock, with its process id inside, for the life of the process. A windowed second
// start asks the first to show its window and ends there; when the first does not answer (it
// may be on its way out, or hung) the second says so and runs on all the same, as ending here
// could leave the user with none.
FileLock take_instance_lock(bool windowed) {
  try {
    create_private_folders(config_dir());
  } catch (const std::exception&) {
    // The lock below then fails to open, which tells nothing either way.
  }
  const std::string path = path_to_utf8(path_from_utf8(config_dir()) / "tolvo-daemon.lock");
  FileLock instance_lock = FileLock::acquire(path, std::chrono::milliseconds(0));
  if (instance_lock.held()) {
    instance_lock.set_content(std::to_string(QCoreApplication::applicationPid()));
    return instance_lock;
  }
  if (windowed) allow_foreground_handover();
  const std::string socket = instance_socket_name();
  if (windowed && !socket.empty() && ask_running_instance_to_show(socket)) {
    log("Tolvo is already running — showing its window");
    end_process(0);
  }
  const SmallFileRead holder = read_small_file(path, 64);
  const std::string pid = holder.status == SmallFileRead::Status::OK ? strip(holder.data) : "";
  const bool is_pid = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  // A lock file that cannot be opened at all (a read-only folder) tells nothing either way.
  if (!is_pid && holder.status != SmallFileRead::Status::OK) return instance_lock;
  log(is_pid ? "Another tolvo-daemon is already running for this user (pid " + pid + ")"
             : std::string("Another tolvo-daemon is already running for this user"));
  return instance_lock;
}

// The command line. --help, --version and usage errors print their text and give the status
// the program ends with.
std::optional<int> parse_command_line(int argc, char** argv, Args& args) {
  std::vector<std::string> raw = utf8_arguments(argc, argv);
  if (!raw.empty()) raw.erase(raw.begin());
  ParseResult parsed = parse_args(raw);
  if (parsed.exit_status) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return *parsed.exit_status;
  }
  args = parsed.args;
  return std::nullopt;
}

// The Claude token, read once at start-up (none in demo mode). False when it cannot be read;
// the reason is on standard error, naming the file and the fix, and with a display in a
// message box too (started from the desktop's menu nobody sees a console).
bool read_start_up_token(const Args& args, std::optional<std::string>& token) {
  if (args.demo) {
    log("DEMO MODE — sending fake data");
    return true;
  }
  try {
    token = read_token();
  } catch (const std::exception& e) {
    const CredentialsProblem problem{credentials_path(), e.what()};
    std::fprintf(stderr, "%s\n", problem.reason.c_str());
    std::fprintf(stderr, "Claude Code credentials file: %s — %s\n", problem.file.c_str(),
                 CREDENTIALS_FIX);
    if (!args.headless) show_credentials_problem(problem);
    return false;
  }
  log("Token loaded OK");
  return true;
}

// Qt's event machinery (serial ports, Bluetooth, processes) needs an application object in
// every mode; a QApplication only where a window can be shown.
std::unique_ptr<QCoreApplication> make_application(bool windowed) {
  static int qt_argc = 1;
  static char qt_arg0[] = "tolvo-daemon";
  static char qt_platform_option[] = "-platform";
  static std::string qt_platform;
  static char* qt_argv[] = {qt_arg0, nullptr, nullptr, nullptr};
  if (windowed) {
    const DisplayCheck display = check_display();
    if (!display.problem) {
      if (!display.platform.empty()) {
        qt_platform = display.platform;
        qt_argv[1] = qt_platform_option;
        qt_argv[2] = qt_platform.data();
        qt_argc = 3;
      }
      return std::make_unique<QApplication>(qt_argc, qt_argv);
    }
  }
  return std::make_unique<QCoreApplication>(qt_argc, qt_argv);
}

void watch_for_interrupts(Events& events, QCoreApplication* app) {
  std::thread watcher([&events, app] {
    if (!wait_for_stop_signal()) return;
    events.interrupted = true;
    events.stop.set();
    // A running window ends its event loop; start-up then winds the worker down. exit(), not
    // quit(): a GUI quit first asks every window to close, and the main window only hides.
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  watcher.detach();
}

// Headless: an interrupt sets the stop event and the link unwinds, closing its port.
[[noreturn]] void run_headless(const Args& args, const std::optional<std::string>& token,
                               Events& events) {
  run_worker(args, token, &events.stop, &events.wake, nullptr);
  end_process(0);
}

// After an interrupt: give the link one tick to close its port or connection, then end.
[[noreturn]] void stop_after_interrupt(QThread& worker) {
  worker.wait(STOP_GRACE_MS);
  log("Stopped");
  end_process(0);
}

// Without a tray the worker runs on as if headless, until it ends or an interrupt comes.
[[noreturn]] void fall_back_to_headless(QThread& worker, const Events& events) {
  log("Tray unavailable — falling back to headless mode.");
  while (!worker.wait(200)) {
    if (events.interrupted) stop_after_interrupt(worker);
  }
  if (events.interrupted) stop_after_interrupt(worker);
  end_process(0);
}

// Windowed: the worker on its own thread, the tray and window on this one.
[[noreturn]] void run_windowed(const Args& args, const std::optional<std::string>& token,
                               Events& events, const ShellStart& start) {
  SaveContext save_ctx;
  save_ctx.args = args;
  save_ctx.wake_event = &events.wake;
  save_ctx.reload_event = &events.reload;
  save_ctx.last_transport = load_settings_stored().transport;  // no token needed
  save_ctx.assembler = std::make_shared<AssemblerHandle>();

  std::unique_ptr<QThread> worker(QThread::create([&] {
    run_worker(args, token, &events.stop, &events.wake, &events.reload, save_ctx.assembler);
  }));
  worker->setObjectName("tolvo-worker");
  worker->start();

  set_desktop_notices_muted(args.demo);
  bool quit = run_tray(save_callback(save_ctx), &events.stop, start);
  if (events.interrupted) stop_after_interrupt(*worker);
  if (quit) end_process(0);  // Quit: the process ends at once, without waiting for the worker
  fall_back_to_headless(*worker, events);
}

}  // namespace

int daemon_main(int argc, char** argv) {
  use_parent_console();  // first: --help, --version and errors go to the console typed in
  // Before any token is read: from here on a crash leaves no core file holding them.
  const bool core_dumps_wanted = !env_utf8(CORE_DUMPS_ENV).value_or("").empty();
  const bool out_of_core_dumps = !core_dumps_wanted && keep_memory_out_of_core_dumps();
  Args args;
  if (std::optional<int> status = parse_command_line(argc, argv, args)) return *status;

  block_stop_signals();  // before any thread starts: interrupts arrive as a stop (see the watcher)
  stop_on_window_close();  // and so do taskkill and the end of the session on Windows
  ignore_broken_pipes();   // a log reader that goes away (`tolvo-daemon | head`) ends no process

  // Every line of standard output from here on is kept in the log file as well.
  auto log_file = std::make_shared<LogFile>(log_file_path());
  set_log_file_sink([log_file](const std::string& line) { return log_file->append(line); });

  log("=== Tolvo daemon ===");
  if (core_dumps_wanted) {
    log(std::string(CORE_DUMPS_ENV) + " is set — a crash may write a core file holding the tokens");
  } else if (!out_of_core_dumps) {
    log("Core files could not be turned off — a crash may write one holding the tokens");
  }
  log("Config: " + excerpt(config_path(), PATH_EXCERPT_CHARS));
  log("Log file: " + excerpt(log_file->path(), PATH_EXCERPT_CHARS));
  const bool windowed = !args.headless;
  std::unique_ptr<QCoreApplication> app = make_application(windowed);
  const FileLock instance_lock = take_instance_lock(windowed);
  Events events;
  watch_stop_event(&events.stop);           // a stop also ends HTTP requests and ssh runs in flight
  watch_for_interrupts(events, app.get());  // and the message box of a failed start
  std::optional<std::string> token;
  if (!read_start_up_token(args, token)) end_process(1);

  if (!windowed) run_headless(args, token, events);
  release_parent_console();  // the window stays when the console it was started from closes
  run_windowed(args, token, events,
               ShellStart{args.minimized, instance_socket_name(), args.serial_override()});
}

}  // namespace tolvo
