#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/autostart.h"
#include "shell/notifier.h"
#include "shell/tray.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;

namespace tolvo {

class NowPanel;

// Lines the log view keeps, and lines moved from the log queue per drain tick.
inline constexpr int LOG_VIEW_MAX_LINES = 2000;
inline constexpr int DRAIN_MAX_LINES = 200;
inline constexpr int DRAIN_INTERVAL_MS = 200;
// How long "Saved" stays beside the footer buttons after a Save.
inline constexpr int SAVED_SHOWN_MS = 5000;

// The main window: status header, settings tabs, live log and footer. Closing it only hides it;
// Quit sets the worker's stop event and then ends the event loop. All on the UI thread.
//
// Its widgets and handlers are its own: the tray reaches them through the icon the window makes
// for it, and tests through Win::TestAccess (tests/support/win_test_access.h), driving the
// widgets as a user would.
class Win : public QMainWindow {
  Q_OBJECT

 public:
  Win(SaveCallback on_save, Event* stop_event, AutostartOps autostart = {},
      QWidget* parent = nullptr);

  // The tray icon for this window with its "Show window" / "Open log folder" / "Quit" menu;
  // owned by the window. Defined with the rest of the tray (tray.cpp).
  QSystemTrayIcon* make_tray(const QIcon& icon);

  // The link runs on USB serial whatever the settings say (--serial PORT, "auto" to detect):
  // the transport choice shows that and is not offered, and a Save keeps the stored choice.
  void show_serial_override(const std::string& port);

  // Shows the window in its normal state, in front (tray "Show window", tray click, a second
  // start).
  void show_normal();

  struct TestAccess;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void _build_ui(const Settings& cfg);
  void _wire_drain_timer();
  void _drain();
  // The tray at a glance: tool tip, the icon's session band mark and the figure lines of its
  // menu, from the record the panel shows (tray_glance.cpp).
  void refresh_tray_glance(double now);
  void _on_quit_clicked();
  void _on_save_clicked();
  // The settings the form holds, the token as the field shows it and the names as the user
  // typed them (a Save settles both against the stored settings).
  Settings settings_from_form() const;
  // A window-only line ("[ui] …"): shown in the log view, never written to standard output.
  void append_ui_line(const QString& line);
  // Opens the log file's folder in the system's file manager (the window's button and the
  // tray's "Open log folder"), creating it first when no line was written yet.
  void open_log_folder();

  // Settings tabs.
  QWidget* _build_system_tab(const Settings& cfg);
  QWidget* _build_claude_tab(const Settings& cfg);
  QWidget* _build_github_tab(const Settings& cfg);
  QWidget* _build_copilot_tab(const Settings& cfg);
  QHBoxLayout* _app_visibility_row(const std::string& name, const Settings& cfg,
                                   const QString& label = QStringLiteral("Show on device"));
  void _sync_ci();
  // Shows the names the worker stored (a delivered rename, a reset) in a name field the user
  // has not edited. Called on every drain tick; reads the settings only after such a write.
  void refresh_name_field();
  // The groups of the system tab.
  QGroupBox* build_connection_group(const Settings& cfg);
  QGroupBox* build_behavior_group(const Settings& cfg);
  QGroupBox* build_display_group(const Settings& cfg);
  QGroupBox* build_notices_group(const Settings& cfg);
  QCheckBox* autostart_checkbox();
  // The Claude tab's switch for Tolvo's entries in Claude Code's settings, as they are now.
  QGroupBox* build_claude_hooks_group();
  // The steps of a Save after the form is read.
  void keep_unshown_token(Settings& form) const;
  void apply_autostart();
  // Installs or removes Tolvo's hook in Claude Code's settings when the switch was turned.
  void apply_claude_hooks();
  // The outcome of a Save beside the footer buttons: "Saved" for a while, or why it failed.
  void show_save_result(bool saved, const QString& reason = QString());
  // Keeps the log view at its last line while the user has not scrolled up, also across a
  // hide and show; scrolled up, it shows the lines it showed (the view keeps them in place
  // when the oldest are dropped).
  void follow_log_end();
  // Appends drained lines to the log view, then puts it back at its last line or its place.
  void append_log_lines(const std::vector<std::string>& lines);
  void keep_log_place();

  // Header, log and footer.
  QLabel* status_dot = nullptr;
  QLabel* status_text = nullptr;
  QTabWidget* tabs = nullptr;
  QPlainTextEdit* log_view = nullptr;
  QPushButton* btn_log_folder = nullptr;
  QPushButton* btn_hide = nullptr;
  QPushButton* btn_save = nullptr;
  QPushButton* btn_quit = nullptr;
  QLabel* lbl_save_result = nullptr;
  QTimer* save_result_timer = nullptr;
  QTimer* drain_timer = nullptr;
  NowPanel* now_panel = nullptr;
  std::uint64_t records_seen_ = 0;  // the sequence of the newest record the panel took
  // The log view's place: at its last line (the user did not scroll up), or the line it shows
  // first, as a line number and a display line inside that (long lines wrap).
  bool log_following_ = true;
  int log_top_block_ = 0;
  int log_top_line_ = 0;
  bool appending_log_ = false;
  std::optional<Status> shown_status_;  // what the header shows now
  // Hands a folder to the desktop to show; false when nothing could show it. Tests put their
  // own here to see the request.
  std::function<bool(const QUrl&)> open_url;

  // Settings widgets.
  std::map<std::string, QCheckBox*> chk_apps;
  QRadioButton* rb_ble = nullptr;
  QRadioButton* rb_usb = nullptr;
  QLabel* lbl_transport_note = nullptr;  // shown while --serial decides the transport
  QLineEdit* ed_name = nullptr;
  QComboBox* cb_interval = nullptr;
  QCheckBox* chk_autostart = nullptr;
  QSlider* sl_bright = nullptr;
  QLabel* lbl_bright = nullptr;
  QCheckBox* chk_power_save = nullptr;
  QCheckBox* chk_today_cost = nullptr;
  QCheckBox* chk_today_cache = nullptr;
  QLineEdit* ed_remote_hosts = nullptr;
  QLineEdit* ed_token = nullptr;
  QCheckBox* chk_ci_focus_fail = nullptr;
  QCheckBox* chk_ci_focus_action = nullptr;
  QCheckBox* chk_ci_focus_success = nullptr;
  QLineEdit* ed_copilot_org = nullptr;
  QLineEdit* ed_copilot_enterprise = nullptr;
  QSpinBox* sp_copilot_allowance = nullptr;
  QCheckBox* chk_notifications = nullptr;
  QLineEdit* ed_notice_thresholds = nullptr;
  QCheckBox* chk_claude_hooks = nullptr;
  QLabel* lbl_claude_hooks = nullptr;  // why the switch shows what it shows, when it is not plain
  // Whether Tolvo's hook was in place when the switch last showed it (window open, a Save), and
  // the tolvo-hook a Save installs: the one beside the running program.
  bool claude_hooks_shown_ = false;
  std::string hook_program_;

  // Desktop notices from the records sent; through the tray icon (tray_, below) where the
  // desktop has no notification service of its own.
  std::unique_ptr<Notifier> notifier_;

  SaveCallback on_save_;
  Event* stop_event_;
  AutostartOps autostart_;
  // The stored transport a Save writes back while --serial decides the one in use.
  std::optional<std::string> kept_transport_;

  // The tray the window made (none before make_tray), its plain icon, and what it shows now.
  QSystemTrayIcon* tray_ = nullptr;
  QIcon tray_icon_;
  QAction* tray_show_action_ = nullptr;
  std::vector<QAction*> tray_figure_actions_;
  std::vector<std::string> tray_figures_shown_;
  std::string tray_tooltip_shown_;
  int tray_mark_shown_ = -1;  // the band the icon marks now; -1: the plain icon

  // The texts the token and name fields showed when last filled, refreshed or saved. A field
  // that still shows its text was not edited: a Save then queues no rename, and writes the
  // token the field shows (left empty: the stored one) again in its current form.
  QString token_shown_;
  QString name_shown_;
  // The worker's name writes the name field has caught up with (device_name_writes).
  std::uint64_t name_writes_seen_ = 0;
};

}  // namespace tolvo
