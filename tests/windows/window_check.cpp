// The settings window as a Windows user meets it, for the windows stage of scripts/test.sh: the
// real window with the real Run key and Credential Manager behind it, driven through its own
// widgets. One step per run, so that the stage can look at the registry in between:
//
//   tolvo-window-check show SCREENSHOT.png   shows the window, saves a picture of the screen,
//                                            prints what the window offers
//   tolvo-window-check tick TOKEN            ticks "Start with Windows", types TOKEN, saves
//   tolvo-window-check untick                unticks "Start with Windows", saves
//   tolvo-window-check token TOKEN           whether the Credential Manager holds TOKEN
//
// Exits 0 when the step was done, 1 when the window did not behave, 2 on a usage error.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/credential_store.h"
#include "platform_base/paths.h"
#include "settings/config.h"
#include "settings/token_crypt.h"
#include "shell/main_window.h"
#include "win_test_access.h"

namespace {

// Lets the event loop run until `done` holds or `ms` have passed.
template <class F>
bool spin_until(F done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "window-check: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "token") {
    if (argc < 3) return fail("no token");
    QCoreApplication app(argc, argv);
    auto store = tolvo::credential_store();
    if (!store) return fail("no credential store");
    const auto held = store->get(tolvo::token_crypt::SERVICE, tolvo::token_crypt::USER);
    const bool same = held && *held == argv[2];
    std::printf("credential %s:%s in %s: %s\n", tolvo::token_crypt::SERVICE,
                tolvo::token_crypt::USER, store->backend_name().c_str(),
                !held  ? "none"
                : same ? "the token"
                       : "another");
    return same ? 0 : 1;
  }
  if (step != "show" && step != "tick" && step != "untick") {
    std::fputs("usage: tolvo-window-check show SHOT.png | tick TOKEN | untick | token TOKEN\n",
               stderr);
    return 2;
  }
  QApplication app(argc, argv);
  tolvo::Win win([](const tolvo::Settings&) {}, nullptr);
  win.show();
  if (!spin_until(
          [&] { return win.isVisible() && win.windowHandle() && win.windowHandle()->isExposed(); },
          30000))
    return fail("the window did not appear");
  spin_until([] { return false; }, 500);  // a moment to paint

  if (step == "show") {
    if (argc < 3) return fail("no screenshot path");
    QPixmap shot = win.screen() ? win.screen()->grabWindow(0) : QPixmap();
    if (shot.isNull()) shot = win.grab();
    if (!shot.save(QString::fromLocal8Bit(argv[2]), "PNG"))
      return fail("cannot save the screenshot");
    std::printf("window shown: %dx%d\n", win.width(), win.height());
    std::printf("start with windows: %s, %s\n",
                ui_of(win).chk_autostart->text().toStdString().c_str(),
                ui_of(win).chk_autostart->isEnabled() ? "enabled" : "disabled");
    // What the tray and the window make their icon of: readable only through Qt's .ico plugin.
    QImageReader icon(QString::fromStdString(tolvo::resource_path({"assets", "tolvo.ico"})));
    int sizes = 0;
    for (int i = 0; i < std::max(icon.imageCount(), 1) && icon.jumpToImage(i); ++i)
      sizes += icon.read().isNull() ? 0 : 1;
    std::printf("icon file: %d sizes readable\n", sizes);
    std::printf("bluetooth choice: %s (%s)\n",
                ui_of(win).rb_ble->isEnabled() ? "enabled" : "disabled",
                ui_of(win).rb_ble->toolTip().toStdString().c_str());
    return ui_of(win).chk_autostart->isEnabled() ? 0 : fail("\"Start with Windows\" is disabled");
  }
  if (!ui_of(win).chk_autostart->isEnabled()) return fail("\"Start with Windows\" is disabled");
  ui_of(win).chk_autostart->setChecked(step == "tick");
  if (step == "tick") {
    if (argc < 3) return fail("no token");
    ui_of(win).ed_token->setText(QString::fromUtf8(argv[2]));
  }
  ui_of(win).btn_save->click();
  spin_until([] { return false; }, 500);  // the save's own queued work
  std::printf("saved: start with windows %s\n", step == "tick" ? "ticked" : "unticked");
  return 0;
}
