#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/log.h"
#include "platform/ble_central.h"
#include "platform_base/log_file.h"
#include "platform_base/paths.h"
#include "qt_app.h"
#include "settings/config.h"
#include "shell/app_icon.h"
#include "shell/app_icon_detail.h"
#include "shell/main_window.h"
#include "shell/style.h"
#include "shell/tray.h"
#include "shell/tray_detail.h"
#include "temp_env.h"
#include "win_test_access.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_log_queue(LOG_QUEUE_CAPACITY);
    set_status("idle", "Starting…");
    detail::prepare_application();
  }
  void TearDown() override { drain_log_queue(LOG_QUEUE_CAPACITY); }

  std::unique_ptr<Win> window() {
    // Saving does nothing here, and autostart answers false three times: not supported, not
    // enabled, not written.
    return std::make_unique<Win>(
        [](const Settings&) {}, &stop,
        AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  }

  // Runs the application's event loop with `steps` run one after the other from it. The loop
  // is ended `guard_ms` after the last step unless something ends it first; returns whether
  // that guard had to end it.
  static bool run_loop(const std::vector<std::function<void()>>& steps, int guard_ms = 10) {
    // Step i is due after 10 * (i + 1) ms: three steps run at 10, 20 and 30 ms, and with the
    // default guard_ms the guard follows at 40 ms. The index is captured by value because the loop
    // variable has moved on by the time a timer fires.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      QTimer::singleShot(static_cast<int>(10 * (i + 1)), qApp, [&, i] { steps[i](); });
    }
    bool guard_fired = false;
    // Being local, the guard is stopped by its destructor when something else ended the loop
    // first, so it cannot end a later loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      guard_fired = true;
      QCoreApplication::exit(0);
    });
    guard.start(static_cast<int>(10 * steps.size()) + guard_ms);
    QApplication::exec();
    return guard_fired;
  }

  static QString line(Win& w, int n) {
    return ui_of(w).log_view->document()->findBlockByNumber(n).text();
  }
  static int lines(Win& w) {
    return ui_of(w).log_view->toPlainText().isEmpty() ? 0 : ui_of(w).log_view->blockCount();
  }

  // Must stay declared before xdg_env: members are built in this order, and the initialiser of
  // xdg_env uses the path of home.
  testing::TempDir home;
  testing::ScopedEnv xdg_env{"XDG_CONFIG_HOME", home.str()};
  // Windows hold a pointer to this event. A window owned by the test body is destroyed before the
  // fixture, so the pointer stays valid for as long as it is needed.
  Event stop;
};

TEST_F(WindowTest, DrainMovesAtMost200LinesPerTick) {
  auto w = window();
  for (int i = 0; i < 450; ++i) log_line("line " + std::to_string(i));
  ui_of(*w).drain();
  EXPECT_EQ(lines(*w), 200);
  EXPECT_EQ(line(*w, 199), "line 199");
  EXPECT_EQ(log_queue_size(), 250u);
  ui_of(*w).drain();
  ui_of(*w).drain();
  EXPECT_EQ(lines(*w), 450);
  EXPECT_EQ(line(*w, 0), "line 0");
  EXPECT_EQ(line(*w, 449), "line 449");
  EXPECT_EQ(log_queue_size(), 0u);
  ui_of(*w).drain();  // an empty queue is no error
  EXPECT_EQ(lines(*w), 450);
}

TEST_F(WindowTest, LogViewKeepsTheNewest2000Lines) {
  auto w = window();
  for (int i = 0; i < 2500; ++i) log_line("line " + std::to_string(i));
  for (int tick = 0; tick < 13; ++tick) ui_of(*w).drain();
  EXPECT_EQ(lines(*w), 2000);
  EXPECT_EQ(line(*w, 0), "line 500");
  EXPECT_EQ(line(*w, 1999), "line 2499");
}

// The log view follows new lines while it shows the last one, also when they came while the
// window was hidden to the tray. Scrolled up, it keeps showing the same lines, also once the
// view is full and each drain drops the oldest.
TEST_F(WindowTest, LogViewFollowsNewLinesUnlessScrolledUp) {
  struct Case {
    const char* name;
    int before;     // lines in the view before the drain
    int scroll_to;  // the first line shown before the drain; -1: the last line is shown
    int appended;
    bool hidden = false;  // the window is hidden while the lines come, then shown
    int line_length = 0;  // long lines wrap
  } cases[] = {
      {"at the end, room left", 100, -1, 50},
      {"at the end, full view", 2000, -1, 200},
      {"at the end, hidden while lines came", 100, -1, 300, true},
      {"at the end, full view, hidden while lines came", 2000, -1, 200, true},
      {"at the end, wrapped lines, hidden while lines came", 100, -1, 300, true, 300},
      {"scrolled up, room left", 100, 10, 50},
      {"scrolled up, full view", 2000, 900, 200},
      {"scrolled up, wrapped lines, full view", 2000, 900, 200, false, 300},
      {"scrolled up, hidden while lines came", 100, 10, 300, true},
      {"scrolled up to the first line, full view", 2000, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = window();
    w->resize(720, 820);
    w->show();
    QPlainTextEdit* view = ui_of(*w).log_view;
    QScrollBar* bar = view->verticalScrollBar();
    const std::string tail(static_cast<std::size_t>(c.line_length), '.');
    for (int i = 0; i < c.before; ++i) log_line("line " + std::to_string(i) + tail);
    while (log_queue_size() > 0) ui_of(*w).drain();
    QApplication::processEvents();
    ASSERT_EQ(bar->value(), bar->maximum());  // a new view follows
    if (c.scroll_to >= 0) bar->setValue(c.scroll_to);
    QApplication::processEvents();
    const QString first_shown = view->cursorForPosition(QPoint(4, 4)).block().text();

    if (c.hidden) w->hide();
    for (int i = 0; i < c.appended; ++i) log_line("new " + std::to_string(i) + tail);
    while (log_queue_size() > 0) ui_of(*w).drain();
    if (c.hidden) w->show();
    QApplication::processEvents();
    const QString last_line =
        QStringLiteral("new %1").arg(c.appended - 1) + QString::fromStdString(tail);
    if (c.scroll_to < 0) {
      EXPECT_EQ(bar->value(), bar->maximum());
      EXPECT_EQ(view->cursorForPosition(QPoint(4, view->viewport()->height() - 8)).block().text(),
                last_line);
    } else if (c.scroll_to < c.before + c.appended - LOG_VIEW_MAX_LINES) {
      // The lines it showed were dropped: it shows the oldest it still has.
      EXPECT_EQ(bar->value(), 0);
      EXPECT_EQ(view->cursorForPosition(QPoint(4, 4)).block().text(), line(*w, 0));
    } else {
      EXPECT_EQ(view->cursorForPosition(QPoint(4, 4)).block().text(), first_shown);
      EXPECT_LT(bar->value(), bar->maximum());
    }
    // Back at the end, it follows again.
    bar->setValue(bar->maximum());
    log_line("after");
    ui_of(*w).drain();
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(line(*w, lines(*w) - 1), "after");
  }
}

TEST_F(WindowTest, DrainPaintsTheStatusDotByState) {
  auto w = window();
  EXPECT_EQ(ui_of(*w).status_text->text(), "Starting…");
  EXPECT_THAT(ui_of(*w).status_dot->styleSheet().toStdString(), HasSubstr(MUTED));
  const std::pair<const char*, const char*> cases[] = {
      {"ok", OK_GREEN}, {"warn", AMBER},       {"err", ERR_RED},
      {"idle", MUTED},  {"connecting", MUTED}, {"", MUTED},
  };
  for (const auto& [state, colour] : cases) {
    SCOPED_TRACE(state);
    set_status(state, std::string("USB — ") + state);
    ui_of(*w).drain();
    const std::string style = ui_of(*w).status_dot->styleSheet().toStdString();
    EXPECT_THAT(style, HasSubstr(std::string("color: ") + colour));
    EXPECT_THAT(style, HasSubstr("18px"));
    EXPECT_EQ(ui_of(*w).status_text->text().toStdString(), std::string("USB — ") + state);
  }
  // The same state with a new label, then a new state with the same label: each half follows.
  set_status("", "BLE — scanning");
  ui_of(*w).drain();
  EXPECT_EQ(ui_of(*w).status_text->text(), "BLE — scanning");
  set_status("err", "BLE — scanning");
  ui_of(*w).drain();
  EXPECT_THAT(ui_of(*w).status_dot->styleSheet().toStdString(), HasSubstr(ERR_RED));
}

TEST_F(WindowTest, TheDrainTimerRunsOnTheEventLoop) {
  auto w = window();
  log_line("[12:00:00] from the worker");
  set_status("ok", "USB — connected");
  EXPECT_EQ(ui_of(*w).drain_timer->interval(), 200);
  // Long enough for several ticks whatever the machine's load; only the outcome is checked.
  QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(0); });
  QApplication::exec();
  EXPECT_EQ(line(*w, 0), "[12:00:00] from the worker");
  EXPECT_EQ(ui_of(*w).status_text->text(), "USB — connected");
}

TEST_F(WindowTest, CloseHidesTheWindowAndTheLoopGoesOn) {
  auto w = window();
  bool visible_after_close = true;
  const bool loop_ran_on = run_loop({[&] { w->show(); },
                                     [&] {
                                       EXPECT_TRUE(w->isVisible());
                                       EXPECT_FALSE(w->close());  // refused: only hidden
                                     },
                                     [&] { visible_after_close = w->isVisible(); }});
  EXPECT_TRUE(loop_ran_on);  // closing the only window did not end the event loop
  EXPECT_FALSE(visible_after_close);
  EXPECT_FALSE(stop.is_set());

  w->show();
  ui_of(*w).btn_hide->click();
  EXPECT_FALSE(w->isVisible());
}

TEST_F(WindowTest, QuitFromTheFooterOrTheTrayMenuStopsTheWorkerAndEndsTheLoop) {
  const std::vector<std::pair<const char*, std::function<void(Win&, QSystemTrayIcon&)>>> quits = {
      {"footer", [](Win& w, QSystemTrayIcon&) { ui_of(w).btn_quit->click(); }},
      {"tray menu",
       [](Win&, QSystemTrayIcon& tray) { tray.contextMenu()->actions().last()->trigger(); }},
  };
  for (const auto& entry : quits) {
    // Named references, not a structured binding: clang 14 cannot capture a binding.
    const char* name = entry.first;
    const auto& quit = entry.second;
    SCOPED_TRACE(name);
    Event worker_stop;
    Win w([](const Settings&) {}, &worker_stop);
    QSystemTrayIcon* tray = w.make_tray(_make_app_icon());
    bool stop_seen_when_loop_ended = false;
    auto conn = QObject::connect(qApp, &QCoreApplication::aboutToQuit,
                                 [&] { stop_seen_when_loop_ended = worker_stop.is_set(); });
    // A generous guard: it only matters when Quit fails to end the loop.
    const bool guard_fired = run_loop({[&] { w.show(); }, [&] { quit(w, *tray); }}, 30000);
    QObject::disconnect(conn);
    EXPECT_FALSE(guard_fired);
    EXPECT_TRUE(stop_seen_when_loop_ended);
    EXPECT_TRUE(worker_stop.is_set());
  }
}

TEST_F(WindowTest, TrayMenuAndClicksBringTheWindowBack) {
  auto w = window();
  QSystemTrayIcon* tray = w->make_tray(_make_app_icon());
  EXPECT_EQ(tray->toolTip(), "Tolvo daemon");
  QStringList items;
  for (QAction* a : tray->contextMenu()->actions())
    items << (a->isSeparator() ? QStringLiteral("---") : a->text());
  EXPECT_EQ(items, QStringList({"Show window", "Open log folder", "---", "Quit"}));

  const std::pair<QSystemTrayIcon::ActivationReason, bool> clicks[] = {
      {QSystemTrayIcon::Trigger, true},
      {QSystemTrayIcon::DoubleClick, true},
      {QSystemTrayIcon::Context, false},
      {QSystemTrayIcon::MiddleClick, false},
  };
  for (const auto& [reason, shows] : clicks) {
    SCOPED_TRACE(static_cast<int>(reason));
    w->showMinimized();
    w->hide();
    Q_EMIT tray->activated(reason);
    EXPECT_EQ(w->isVisible(), shows);
    if (shows) {
      EXPECT_FALSE(w->isMinimized());
    }
  }
  w->hide();
  tray->contextMenu()->actions().first()->trigger();
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(stop.is_set());
}

// "Open log folder" in the window and in the tray menu hands the log folder to the desktop,
// made first (owner-only) when the daemon wrote no line yet; a desktop that cannot show it is
// told in the window's log.
TEST_F(WindowTest, OpenLogFolderFromTheWindowOrTheTrayShowsTheFolder) {
  testing::ScopedEnv state("XDG_STATE_HOME", home.str() + "/state");
  const QString folder = QString::fromStdString(home.str() + "/state/tolvo");
  ASSERT_EQ(log_folder(), folder.toStdString());
  const std::pair<const char*, std::function<void(Win&, QSystemTrayIcon&)>> triggers[] = {
      {"window button", [](Win& w, QSystemTrayIcon&) { ui_of(w).btn_log_folder->click(); }},
      {"tray menu",
       [](Win&, QSystemTrayIcon& tray) { tray.contextMenu()->actions()[1]->trigger(); }},
  };
  for (const auto& [name, trigger] : triggers) {
    for (const bool shown : {true, false}) {
      SCOPED_TRACE(std::string(name) + (shown ? ", shown" : ", refused"));
      std::filesystem::remove_all(home.path() / "state");
      auto w = window();
      QSystemTrayIcon* tray = w->make_tray(_make_app_icon());
      std::vector<QUrl> asked;
      ui_of(*w).open_url = [&](const QUrl& url) {
        asked.push_back(url);
        return shown;
      };
      trigger(*w, *tray);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], QUrl::fromLocalFile(folder));
      EXPECT_TRUE(std::filesystem::is_directory(folder.toStdString()));
#ifndef _WIN32
      EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(folder.toStdString()).permissions()),
                0700u);
#endif
      const std::vector<std::string> queued = drain_log_queue(LOG_QUEUE_CAPACITY);
      if (shown) {
        EXPECT_THAT(queued, ::testing::IsEmpty());
      } else {
        EXPECT_THAT(queued,
                    ElementsAre("[ui] Could not open the log folder " + folder.toStdString()));
      }
    }
  }
  EXPECT_EQ(ui_of(*window()).btn_log_folder->text(), "Open log folder");
}

TEST_F(WindowTest, LayoutHasTheFourTabsAndTheFooter) {
  auto w = window();
  QStringList tabs;
  for (int i = 0; i < ui_of(*w).tabs->count(); ++i) tabs << ui_of(*w).tabs->tabText(i);
  EXPECT_EQ(tabs, QStringList({"System", "Claude", "GitHub", "Copilot"}));
  EXPECT_EQ(w->windowTitle(), "Tolvo");
  // The window fits its screen's free area (720 x 820 where there is room: tests/e2e). What it
  // needs at least, the Now panel above the tabs included, leaves room for a title bar on the
  // smallest screen it is made for, 1920 x 1080 at 150 % (1280 x 720).
  const QRect free = w->screen()->availableGeometry();
  EXPECT_LE(w->width(), free.width());
  EXPECT_LE(w->height(), free.height());
  EXPECT_EQ(w->minimumSize().width(), 640);
  EXPECT_LE(w->minimumSize().height(), 720 - 40);
  EXPECT_GE(w->height(), w->minimumSize().height());
  EXPECT_EQ(ui_of(*w).btn_save->objectName(), "primary");
  EXPECT_EQ(ui_of(*w).log_view->maximumBlockCount(), 2000);
  EXPECT_TRUE(ui_of(*w).log_view->isReadOnly());
  EXPECT_EQ(ui_of(*w).chk_apps.size(), 5u);
  bool footer_path = false;
  for (QLabel* l : w->findChildren<QLabel*>())
    footer_path |= l->text() == QString::fromStdString("Config: " + config_path());
  EXPECT_TRUE(footer_path);
}

// A shorter window takes height from the log first, down to its few lines, then from the tabs,
// whose page then scrolls; a fixed panel above the tabs keeps its height throughout.
TEST_F(WindowTest, TheLogGivesUpHeightFirstThenTheTabsScroll) {
  for (const bool with_panel : {false, true}) {
    SCOPED_TRACE(with_panel ? "with a 200-pixel panel above the tabs" : "as built");
    auto w = window();
    QFrame* panel = nullptr;
    if (with_panel) {
      panel = new QFrame();
      panel->setFixedHeight(200);
      auto* root = qobject_cast<QVBoxLayout*>(w->centralWidget()->layout());
      ASSERT_NE(root, nullptr);
      root->insertWidget(root->indexOf(ui_of(*w).tabs), panel);
      w->setMinimumSize(w->minimumSizeHint());
    }
    w->show();
    QTabWidget* tabs = ui_of(*w).tabs;
    QPlainTextEdit* log = ui_of(*w).log_view;
    auto* page = qobject_cast<QScrollArea*>(tabs->widget(0));
    ASSERT_NE(page, nullptr);
    const int least = w->minimumSize().height();
    int whole_tabs = 0;  // the tabs' height with the page whole
    for (int height = 1500; height >= least; height -= 10) {
      SCOPED_TRACE(height);
      w->resize(w->width(), height);
      QApplication::processEvents();
      if (panel) {
        EXPECT_EQ(panel->height(), 200);
      }
      EXPECT_GE(log->height(), log->minimumHeight());
      const bool scrolls = page->verticalScrollBar()->maximum() > 0;
      if (height == 1500) {
        ASSERT_FALSE(scrolls);  // a tall window shows the page whole, the log takes the rest
        whole_tabs = tabs->height();
      } else if (log->height() > log->minimumHeight()) {
        EXPECT_EQ(tabs->height(), whole_tabs);  // the log gives up its height first
        EXPECT_FALSE(scrolls);
      } else {
        EXPECT_LE(tabs->height(), whole_tabs);
      }
    }
    EXPECT_EQ(log->height(), log->minimumHeight());
    EXPECT_TRUE(page->verticalScrollBar()->maximum() > 0);  // the shortest window scrolls the page
  }
}

// Qt reports style sheet syntax errors only as warnings; any warning while the styled window is
// built and painted is a fault here.
TEST_F(WindowTest, StyleSheetParsesAndAppliesWithoutWarnings) {
  static std::vector<std::string> warnings;
  warnings.clear();
  QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type != QtDebugMsg && type != QtInfoMsg) warnings.push_back(msg.toStdString());
      });
  qApp->setStyleSheet(QString());
  qApp->setStyleSheet(QString::fromStdString(STYLESHEET));
  auto w = window();
  w->show();
  for (int i = 0; i < ui_of(*w).tabs->count(); ++i) {
    ui_of(*w).tabs->setCurrentIndex(i);
    (void)w->grab();
  }
  qInstallMessageHandler(previous);
  EXPECT_THAT(warnings, ::testing::IsEmpty());
  EXPECT_EQ(qApp->styleSheet().toStdString(), STYLESHEET);
}

// How many pixels of `widget`, drawn as the window shows it, have exactly `colour`: the solid
// borders and fills of the check box indicator have, text edges mostly not.
int pixels_of(QWidget* widget, const char* colour) {
  const QImage image = widget->grab().toImage();
  // This value has full alpha and the comparison covers all four channels, so a translucent pixel
  // of the same colour does not count.
  const QRgb want = QColor(colour).rgb();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == want;
  }
  return n;
}

// Boxes that cannot be changed (the auto-focus boxes while the "ci" screen is off, autostart
// where it is not supported) look greyed out: muted, with nothing left of the live colours.
// Where the build has Bluetooth LE it is a choice like USB; without it the choice is shown
// disabled, with the reason, and USB is the transport shown whatever the settings hold.
TEST_F(WindowTest, TheBluetoothChoiceFollowsWhatTheBuildHas) {
  testing::write_file(home.path() / "tolvo" / "config.json", R"({"transport": "ble"})");
  for (const int available : {1, 0}) {
    SCOPED_TRACE(available);
    set_ble_available_for_testing(available == 1);
    auto w = window();
    set_ble_available_for_testing(std::nullopt);
    EXPECT_EQ(ui_of(*w).rb_ble->isEnabled(), available == 1);
    EXPECT_EQ(ui_of(*w).rb_ble->isChecked(), available == 1);
    EXPECT_EQ(ui_of(*w).rb_usb->isChecked(), available == 0);
    EXPECT_EQ(
        ui_of(*w).rb_ble->toolTip(),
        available ? QString() : QStringLiteral("Bluetooth LE is not available in this build"));
  }
}

// The tab bar, the scroll bars and the spin box are drawn in the window's palette, not as the
// platform's light widgets: sampled inside their fills in a grab of each.
TEST_F(WindowTest, TheTabBarScrollBarsAndSpinBoxFollowThePalette) {
  auto w = window();
  w->resize(w->minimumSize());  // short: the System page scrolls
  w->show();
  QApplication::processEvents();
  const auto colour_at = [](QWidget* widget, QPoint at) {
    return QColor(widget->grab().toImage().pixel(at)).name().toStdString();
  };

  QTabBar* bar = ui_of(*w).tabs->tabBar();
  const QRect selected = bar->tabRect(0);
  const QRect other = bar->tabRect(1);
  EXPECT_EQ(colour_at(bar, {selected.left() + 4, selected.center().y()}), BG_INPUT);
  EXPECT_EQ(colour_at(bar, {other.left() + 4, other.center().y()}), BG_CARD);
  EXPECT_EQ(colour_at(bar, {selected.center().x(), selected.bottom() - 1}), TERRA);

  auto* page = qobject_cast<QScrollArea*>(ui_of(*w).tabs->widget(0));
  ASSERT_NE(page, nullptr);
  QScrollBar* scroll = page->verticalScrollBar();
  ASSERT_TRUE(scroll->isVisible());
  scroll->setValue(0);  // the handle at the top, the groove below it
  QStyleOptionSlider option;
  option.initFrom(scroll);
  option.orientation = Qt::Vertical;
  option.minimum = scroll->minimum();
  option.maximum = scroll->maximum();
  option.sliderPosition = option.sliderValue = scroll->value();
  option.pageStep = scroll->pageStep();
  const QRect handle = scroll->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                       QStyle::SC_ScrollBarSlider, scroll);
  EXPECT_EQ(colour_at(scroll, handle.center()), MUTED);
  EXPECT_EQ(colour_at(scroll, {scroll->width() / 2, scroll->height() - 8}), BG_CARD);
  EXPECT_EQ(colour_at(page->viewport(), {2, 2}), BG_DARK);  // the page is the pane's colour

  ui_of(*w).tabs->setCurrentIndex(3);
  QApplication::processEvents();
  QSpinBox* spin = ui_of(*w).sp_copilot_allowance;
  EXPECT_EQ(colour_at(spin, {4, spin->height() / 2}), BG_INPUT);
  EXPECT_EQ(colour_at(spin, {spin->width() - 6, spin->height() / 2}), BG_INPUT);
}

TEST_F(WindowTest, DisabledCheckBoxesAreGreyedOut) {
  auto w = window();
  w->show();
  QCheckBox* ci = ui_of(*w).chk_apps.at("ci");
  auto bring_up = [&](QCheckBox* box, bool checked, bool ci_on) {
    ci->setChecked(ci_on);
    box->setChecked(checked);
    for (QWidget* page = box; page; page = page->parentWidget()) {
      if (ui_of(*w).tabs->indexOf(page) >= 0) ui_of(*w).tabs->setCurrentWidget(page);
    }
  };
  struct Case {
    const char* name;
    QCheckBox* box;
    bool checked;
    bool ci_on;
    bool enabled;
  } cases[] = {
      {"focus box, ci on, unchecked", ui_of(*w).chk_ci_focus_fail, false, true, true},
      {"focus box, ci on, checked", ui_of(*w).chk_ci_focus_fail, true, true, true},
      {"focus box, ci off, unchecked", ui_of(*w).chk_ci_focus_fail, false, false, false},
      {"focus box, ci off, checked", ui_of(*w).chk_ci_focus_success, true, false, false},
      {"autostart unsupported, unchecked", ui_of(*w).chk_autostart, false, true, false},
      {"autostart unsupported, checked", ui_of(*w).chk_autostart, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bring_up(c.box, c.checked, c.ci_on);
    ASSERT_EQ(c.box->isEnabled(), c.enabled);
    const int cream = pixels_of(c.box, CREAM);
    const int terra = pixels_of(c.box, TERRA);
    const int muted = pixels_of(c.box, MUTED);
    if (c.enabled) {
      EXPECT_GT(cream + terra, 0);  // live text, and the indicator's border or fill
      if (c.checked) {
        EXPECT_GT(terra, 0);
      }
    } else {
      EXPECT_EQ(cream, 0);
      EXPECT_EQ(terra, 0);
      EXPECT_GT(muted, 0);
    }
  }
}

TEST_F(WindowTest, RunTrayWithoutASystemTrayShowsNothing) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
  ::testing::internal::CaptureStdout();
  // No steps and no guard are set up here: run_tray has to return by itself when there is no tray.
  const bool quit = run_tray([](const Settings&) {}, &stop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(quit);
  EXPECT_EQ(out, "[tray] no system tray available on this platform\n");
  EXPECT_FALSE(stop.is_set());
  for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_FALSE(top->isVisible());
}

// Does without the WindowTest setup, as these tests open no window and read no settings.
class IconTest : public ::testing::Test {};

TEST_F(IconTest, ShippedArtworkLoadsAt256) {
  for (const auto& parts : std::vector<std::vector<std::string>>{{"assets", "tolvo.ico"},
                                                                 {"assets", "img", "happy.png"}}) {
    const std::string path = resource_path(parts);
    SCOPED_TRACE(path);
    QImage image = detail::load_icon_image({path});
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(256, 256));
    // Drawn on a transparent background, with the mascot's colour in the middle.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(QColor(image.pixel(128, 40)), QColor(TERRA));
  }
  EXPECT_FALSE(_make_app_icon().isNull());
}

TEST_F(IconTest, MissingOrBrokenFilesFallBackToTheDrawnIcon) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "broken.png", "not an image");
  testing::write_file(dir.path() / "empty.ico", "");
  EXPECT_TRUE(detail::load_icon_image({(dir.path() / "missing.ico").string(),
                                       (dir.path() / "broken.png").string(),
                                       (dir.path() / "empty.ico").string(), dir.str()})
                  .isNull());

  QImage drawn = detail::drawn_icon_image();
  ASSERT_EQ(drawn.size(), QSize(64, 64));
  const QColor terra(TERRA);
  for (QPoint on : {QPoint(32, 10), QPoint(32, 38), QPoint(12, 54), QPoint(52, 54)}) {
    SCOPED_TRACE(on.x() * 100 + on.y());
    EXPECT_EQ(QColor(drawn.pixel(on)).rgb(), terra.rgb());
    EXPECT_EQ(qAlpha(drawn.pixel(on)), 255);
  }
  for (QPoint off : {QPoint(1, 1), QPoint(32, 28), QPoint(32, 60), QPoint(62, 10)}) {
    SCOPED_TRACE(off.x() * 100 + off.y());
    EXPECT_EQ(qAlpha(drawn.pixel(off)), 0);
  }
}

}  // namespace
}  // namespace tolvo
