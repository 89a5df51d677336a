/*
 * Runs the desktop shell on the calling thread, from the check that widgets can be used to the end
 * of the Qt event loop. run_tray refuses early when there is nothing to draw on, then hands over
 * to _run_qt, which makes sure a QApplication exists, applies the application-wide set-up, builds
 * the window, the listener for a second start and the tray icon, and blocks in exec(). The result
 * tells the caller whether the shell ran to its normal end; exceptions are logged and become
 * false. make_tray also fills the members from which refresh_tray_glance later updates the icon,
 * tool tip and menu.
 */
#include "shell/tray.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/display_probe.h"
#include "shell/app_icon.h"
#include "shell/instance.h"
#include "shell/main_window.h"
#include "shell/style.h"
#include "shell/tray_detail.h"

namespace tolvo {
namespace {

// The shell's console lines: straight to standard output (and the log file), not time-stamped,
// not in the window.
void tray_say(const std::string& text) {
  console_line("[tray] " + text);
}

// The body of run_tray once a QApplication exists.
bool _run_qt(SaveCallback on_save, Event* stop_event, const ShellStart& start);

}  // namespace

bool display_available() {
  return !check_display().problem.has_value();
}

bool run_tray(SaveCallback on_save, Event* stop_event, const ShellStart& start) {
  QCoreApplication* core = QCoreApplication::instance();
  // An application object that already exists decides by its type, as a plain QCoreApplication
  // cannot carry widgets. Otherwise the display is probed first, because constructing a
  // QApplication without one aborts the process instead of throwing.
  const bool widgets = core ? qobject_cast<QApplication*>(core) != nullptr : display_available();
  if (!widgets) {
    const std::optional<std::string> problem = check_display().problem;
    tray_say("Qt GUI not available: " + problem.value_or("no display to show a window on"));
    return false;
  }
  try {
    return _run_qt(std::move(on_save), stop_event, start);
  } catch (const std::exception& e) {
    tray_say(std::string("Qt failed to start: ") + e.what());
  } catch (...) {
    tray_say("Qt failed to start: unknown error");
  }
  return false;
}

void detail::prepare_application() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  app->setQuitOnLastWindowClosed(false);
  app->setStyleSheet(QString::fromStdString(STYLESHEET));
}

QSystemTrayIcon* Win::make_tray(const QIcon& icon) {
  // The window is the parent of both tray and menu and deletes them; setContextMenu() takes no
  // ownership.
  auto* tray = new QSystemTrayIcon(icon, this);
  tray->setToolTip(QStringLiteral("Tolvo daemon"));
  auto* menu = new QMenu(this);
  QAction* show = menu->addAction(QStringLiteral("Show window"));
  // refresh_tray_glance does nothing while tray_ is null, draws its dot on a copy of tray_icon_,
  // and inserts its figures above tray_show_action_.
  tray_ = tray;
  tray_icon_ = icon;
  tray_show_action_ = show;
  QAction* log_folder = menu->addAction(QStringLiteral("Open log folder"));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  tray->setContextMenu(menu);
  connect(show, &QAction::triggered, this, [this] { show_normal(); });
  connect(log_folder, &QAction::triggered, this, [this] { open_log_folder(); });
  connect(quit, &QAction::triggered, this, [this] { _on_quit_clicked(); });
  connect(tray, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              show_normal();
            }
          });
  return tray;
}

namespace {

// Platforms that draw into memory only (offscreen, minimal): a window there reaches nobody.
bool shows_windows() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool _run_qt(SaveCallback on_save, Event* stop_event, const ShellStart& start) {
  // Declared first so that it is destroyed last, after the widgets that need it. It stays empty
  // when an application already exists.
  std::unique_ptr<QApplication> owned;
  if (!QCoreApplication::instance()) {
    // QApplication keeps referring to argc and argv for its whole life, so they are static.
    static int argc = 1;
    static char arg0[] = "tolvo-daemon";
    static char* argv[] = {arg0, nullptr};
    owned = std::make_unique<QApplication>(argc, argv);
  }
  detail::prepare_application();
  const bool has_tray = QSystemTrayIcon::isSystemTrayAvailable();
  if (!has_tray) {
    tray_say("no system tray available on this platform");
    // On a desktop without a tray (stock GNOME) the window is the only face Tolvo has.
    if (!shows_windows()) return false;
  }
  QIcon icon = _make_app_icon();
  Win win(std::move(on_save), stop_event);
  if (start.serial_override) win.show_serial_override(*start.serial_override);
  // Built after win, and so destroyed before it, because the callback holds a reference to win.
  InstanceServer instance([&win] { win.show_normal(); });
  if (!start.instance_socket.empty()) instance.listen(start.instance_socket);
  if (has_tray) win.make_tray(icon)->show();
  // Without a tray a hidden window could not be found again: it always shows.
  if (!start.minimized || !has_tray) win.show();
  QApplication::exec();
  return true;
}

}  // namespace

}  // namespace tolvo
