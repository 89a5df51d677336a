#pragma once

// What the main window's tests reach inside Win: the widgets, to click and type into them and
// read what they show as a user would; the drain the timer runs, to run it at a chosen moment;
// and the seam that hands a folder to the desktop. Header-only: the Windows window check uses it
// without the rest of the test support.
//
//   ui_of(window).ed_name->setText("Lab");
//   ui_of(window).btn_save->click();

#include <QUrl>
#include <functional>
#include <map>
#include <string>

#include "shell/main_window.h"

namespace tolvo {

struct Win::TestAccess {
  explicit TestAccess(Win& win) : win(win) {}

  // One tick of the drain timer.
  void drain() { win._drain(); }

  Win& win;

  // Header, log and footer.
  QLabel* const& status_dot = win.status_dot;
  QLabel* const& status_text = win.status_text;
  QTabWidget* const& tabs = win.tabs;
  QPlainTextEdit* const& log_view = win.log_view;
  QPushButton* const& btn_log_folder = win.btn_log_folder;
  QPushButton* const& btn_hide = win.btn_hide;
  QPushButton* const& btn_save = win.btn_save;
  QPushButton* const& btn_quit = win.btn_quit;
  QTimer* const& drain_timer = win.drain_timer;
  QLabel* const& lbl_save_result = win.lbl_save_result;
  std::function<bool(const QUrl&)>& open_url = win.open_url;

  // Settings widgets.
  const std::map<std::string, QCheckBox*>& chk_apps = win.chk_apps;
  QRadioButton* const& rb_ble = win.rb_ble;
  QRadioButton* const& rb_usb = win.rb_usb;
  QLabel* const& lbl_transport_note = win.lbl_transport_note;
  QLineEdit* const& ed_name = win.ed_name;
  QComboBox* const& cb_interval = win.cb_interval;
  QCheckBox* const& chk_autostart = win.chk_autostart;
  QSlider* const& sl_bright = win.sl_bright;
  QLabel* const& lbl_bright = win.lbl_bright;
  QCheckBox* const& chk_power_save = win.chk_power_save;
  QCheckBox* const& chk_today_cost = win.chk_today_cost;
  QCheckBox* const& chk_today_cache = win.chk_today_cache;
  QLineEdit* const& ed_remote_hosts = win.ed_remote_hosts;
  QLineEdit* const& ed_token = win.ed_token;
  QCheckBox* const& chk_ci_focus_fail = win.chk_ci_focus_fail;
  QCheckBox* const& chk_ci_focus_action = win.chk_ci_focus_action;
  QCheckBox* const& chk_ci_focus_success = win.chk_ci_focus_success;
  QLineEdit* const& ed_copilot_org = win.ed_copilot_org;
  QLineEdit* const& ed_copilot_enterprise = win.ed_copilot_enterprise;
  QSpinBox* const& sp_copilot_allowance = win.sp_copilot_allowance;
  QCheckBox* const& chk_notifications = win.chk_notifications;
  QLineEdit* const& ed_notice_thresholds = win.ed_notice_thresholds;
  QCheckBox* const& chk_claude_hooks = win.chk_claude_hooks;
  QLabel* const& lbl_claude_hooks = win.lbl_claude_hooks;
  std::string& hook_program = win.hook_program_;
};

inline Win::TestAccess ui_of(Win& win) {
  return Win::TestAccess(win);
}

}  // namespace tolvo
