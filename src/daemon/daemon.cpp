#include "daemon/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/log.h"
#include "daemon/cli.h"
#include "daemon/worker.h"
#include "settings/config.h"
#include "shell/tray.h"
#include "sources/claude/credentials.h"

namespace tolvo {
namespace {

// How long an interrupt waits for the running link to close its port or connection: one tick
// of the inter-poll wait plus a little.
constexpr int kStopGraceMs = (TICK + 1) * 1000;

std::atomic<bool> g_interrupted{false};

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Interrupts (Ctrl-C, SIGTERM) arrive as a stop: a watcher thread waits for them, so no work
// happens in a signal handler. Both signals are blocked in every thread before any starts.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int daemon_main(int argc, char** argv) {
  std::vector<std::string> raw(argv + 1, argv + argc);
  ParseResult parsed = parse_args(raw);
  if (parsed.exit_status) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return *parsed.exit_status;
  }
  const Args args = parsed.args;

  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  log("=== Tolvo daemon ===");
  log("Config: " + config_path());

  std::optional<std::string> token;
  if (args.demo) {
    log("DEMO MODE — sending fake data");
  } else {
    try {
      token = read_token();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    log("Token loaded OK");
  }

  Event stop_event, wake_event, reload_event;

  // Qt's event machinery (serial ports, Bluetooth, processes) needs an application object in
  // every mode; a QApplication only where a window can be shown.
  const bool windowed = !args.headless;
  std::unique_ptr<QCoreApplication> app;
  static int qt_argc = 1;
  static char qt_arg0[] = "tolvo-daemon";
  static char* qt_argv[] = {qt_arg0, nullptr};
  if (windowed && display_available()) {
    app = std::make_unique<QApplication>(qt_argc, qt_argv);
  } else {
    app = std::make_unique<QCoreApplication>(qt_argc, qt_argv);
  }

  std::unique_ptr<QThread> worker;
  std::thread watcher([&] {
    int sig = 0;
    sigset_t set = stop_signals();
    if (sigwait(&set, &sig) != 0) return;
    g_interrupted = true;
    stop_event.set();
    // A running window ends its event loop; start-up then winds the worker down. exit(), not
    // quit(): a GUI quit first asks every window to close, and the main window only hides.
    QMetaObject::invokeMethod(
        app.get(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  watcher.detach();

  if (!windowed) {
    // Headless: an interrupt sets stop_event and the link unwinds, closing its port.
    run_worker(args, token, &stop_event, &wake_event, nullptr);
    end_process(0);
  }

  // After an interrupt: give the link one tick to close its port or connection, then end.
  auto stop_after_interrupt = [&] {
    worker->wait(kStopGraceMs);
    log("Stopped");
    end_process(0);
  };

  SaveContext save_ctx;
  save_ctx.args = args;
  save_ctx.wake_event = &wake_event;
  save_ctx.reload_event = &reload_event;
  save_ctx.last_transport = str_or(load_config(), "transport", "");
  save_ctx.assembler = std::make_shared<AssemblerHandle>();

  worker.reset(QThread::create([&] {
    run_worker(args, token, &stop_event, &wake_event, &reload_event, save_ctx.assembler);
  }));
  worker->setObjectName("tolvo-worker");
  worker->start();

  bool quit = run_tray([&](const Json& cfg) { _on_save(save_ctx, cfg); }, &stop_event);
  if (g_interrupted) stop_after_interrupt();
  if (quit) end_process(0);  // Quit: the process ends at once, without waiting for the worker

  log("Tray unavailable — falling back to headless mode.");
  while (!worker->wait(200)) {
    if (g_interrupted) stop_after_interrupt();
  }
  if (g_interrupted) stop_after_interrupt();
  end_process(0);
}

}  // namespace tolvo
