#include "shell/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_probe.h"
#include "shell/app_icon.h"
#include "shell/main_window.h"
#include "shell/style.h"

namespace tolvo {
namespace {

// The shell's console lines: straight to standard output, not time-stamped, not in the window.
void tray_say(const std::string& text) {
  std::string line = "[tray] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

DisplayCheck check_display() {
  DisplayCheck check;
#if !defined(_WIN32) && !defined(__APPLE__)
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // The platforms Qt will try, in order; only the two with a display server can be checked.
  std::vector<std::string> platforms;
  const std::string chosen = env("QT_QPA_PLATFORM");
  if (!chosen.empty()) {
    std::size_t at = 0;
    while (at <= chosen.size()) {
      std::size_t end = chosen.find(';', at);
      if (end == std::string::npos) end = chosen.size();
      std::string name = chosen.substr(at, end - at);
      name = name.substr(0, name.find(':'));  // platform options follow a colon
      if (name == "xcb" || name.rfind("wayland", 0) == 0) {
        platforms.push_back(name == "xcb" ? "xcb" : "wayland");
      } else if (!name.empty()) {
        return check;  // offscreen, eglfs and the like need no display server
      }
      at = end + 1;
    }
  } else {
    if (!env("DISPLAY").empty()) platforms.push_back("xcb");
    if (!env("WAYLAND_DISPLAY").empty()) platforms.push_back("wayland");
  }
  if (platforms.empty()) {
    check.problem = "no display to show a window on";
    return check;
  }
  std::vector<std::string> reachable;
  std::string problems;
  for (const std::string& platform : platforms) {
    std::optional<std::string> problem;
    if (platform == "xcb") {
      const std::string display = env("DISPLAY");
      problem = display.empty() ? std::optional<std::string>("DISPLAY is not set")
                                : x11_display_problem(display);
    } else {
      const std::string display = env("WAYLAND_DISPLAY");
      problem = display.empty() ? std::optional<std::string>("WAYLAND_DISPLAY is not set")
                                : wayland_display_problem(display, env("XDG_RUNTIME_DIR"));
    }
    if (!problem) {
      reachable.push_back(platform);
    } else {
      problems += (problems.empty() ? "" : "; ") + *problem;
    }
  }
  if (reachable.empty()) {
    check.problem = problems;
  } else if (chosen.empty() && reachable.size() == 1) {
    // Left to itself Qt picks by the session type, which may name the display that is missing.
    check.platform = reachable.front();
  }
#endif
  return check;
}

bool display_available() {
  return !check_display().problem.has_value();
}

bool run_tray(SaveCallback on_save, Event* stop_event) {
  QCoreApplication* core = QCoreApplication::instance();
  const bool widgets = core ? qobject_cast<QApplication*>(core) != nullptr : display_available();
  if (!widgets) {
    const std::optional<std::string> problem = check_display().problem;
    tray_say("Qt GUI not available: " + problem.value_or("no display to show a window on"));
    return false;
  }
  try {
    return _run_qt(std::move(on_save), stop_event);
  } catch (const std::exception& e) {
    tray_say(std::string("Qt failed to start: ") + e.what());
  } catch (...) {
    tray_say("Qt failed to start: unknown error");
  }
  return false;
}

void _prepare_application() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  app->setQuitOnLastWindowClosed(false);
  app->setStyleSheet(QString::fromStdString(STYLESHEET));
}

QSystemTrayIcon* _make_tray(Win& win, const QIcon& icon) {
  auto* tray = new QSystemTrayIcon(icon, &win);
  tray->setToolTip(QStringLiteral("Tolvo daemon"));
  auto* menu = new QMenu(&win);
  QAction* show = menu->addAction(QStringLiteral("Show window"));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  tray->setContextMenu(menu);
  QObject::connect(show, &QAction::triggered, &win, [&win] { win._show_normal(); });
  QObject::connect(quit, &QAction::triggered, &win, [&win] { win._on_quit_clicked(); });
  QObject::connect(
      tray, &QSystemTrayIcon::activated, &win, [&win](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
          win._show_normal();
        }
      });
  return tray;
}

bool _run_qt(SaveCallback on_save, Event* stop_event) {
  std::unique_ptr<QApplication> owned;
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char arg0[] = "tolvo-daemon";
    static char* argv[] = {arg0, nullptr};
    owned = std::make_unique<QApplication>(argc, argv);
  }
  _prepare_application();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_say("no system tray available on this platform");
    return false;
  }
  QIcon icon = _make_app_icon();
  Win win(std::move(on_save), stop_event);
  QSystemTrayIcon* tray = _make_tray(win, icon);
  tray->show();
  win.show();
  QApplication::exec();
  return true;
}

}  // namespace tolvo
