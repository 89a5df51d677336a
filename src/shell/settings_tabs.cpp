// The settings tabs of the main window and the Save handler.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/excerpt.h"
#include "hooks/claude_hook_settings.h"
#include "platform/ble_central.h"
#include "platform_base/paths.h"
#include "settings/config.h"
#include "shell/main_window.h"
#include "shell/style.h"

namespace tolvo {
namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Button texts treat '&' as a shortcut marker; the labels mean a literal ampersand.
QString literal(const QString& text) {
  QString out = text;
  return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Constructing the layout with the page as parent installs it there and leaves the page to own it.
QVBoxLayout* page_layout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(12);
  return layout;
}

// Returns the box and hands its layout back through body. The box owns the layout, so callers fill
// it but never delete it; the box itself has no parent until the caller adds it to a page.
QGroupBox* group(const QString& title, QVBoxLayout** body, int spacing = 8) {
  auto* box = new QGroupBox(title);
  *body = new QVBoxLayout(box);
  (*body)->setSpacing(spacing);
  return box;
}

QLabel* hint(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setObjectName(QStringLiteral("muted"));
  return label;
}

// The label goes through literal, so callers write a plain '&' and must not double it themselves.
QCheckBox* check_box(const QString& text, bool checked, const QString& tip = QString()) {
  auto* box = new QCheckBox(literal(text));
  box->setChecked(checked);
  if (!tip.isEmpty()) box->setToolTip(tip);
  return box;
}

// The registry's description of an app as a hint; empty for a name not in the registry.
QLabel* _app_description(const std::string& name) {
  QString text;
  for (const auto& app : APP_REGISTRY) {
    if (name == app.id) text = QString::fromUtf8(app.description);
  }
  return hint(text);
}

// The value is limited while still a long long and narrowed afterwards; the other way round, a
// large stored number could wrap and land inside the bounds as a wrong value. The bounds
// themselves must fit an int.
int clamp_int(long long v, Bounds bounds) {
  return static_cast<int>(std::clamp(v, bounds.lo, bounds.hi));
}

// Outer blanks are dropped, so a field holding only spaces counts as empty wherever the form tests
// for that.
std::string text_of(const QLineEdit* edit) {
  return strip(edit->text().toStdString());
}

// Writes the form that thresholds_of reads back: {80, 95} becomes "80, 95". It fills the field at
// first and again after a Save.
QString thresholds_text(const std::vector<long long>& thresholds) {
  QStringList parts;
  for (long long t : thresholds) parts << QString::number(t);
  return parts.join(QStringLiteral(", "));
}

// The whole percents of the thresholds field within the row's bounds, in the order typed.
std::vector<long long> thresholds_of(const QLineEdit* edit) {
  // The bounds come from the setting's own row, so the field and the settings table cannot drift
  // apart.
  const Bounds bounds = row_of(&Settings::notice_thresholds).bounds;
  std::vector<long long> out;
  for (const QString& part : edit->text().split(QLatin1Char(','))) {
    bool whole = false;
    // The conversion fails for anything but a whole number, including an empty piece. With bounds
    // of 1 to 100, "80, 95%, 7.5, , 200" keeps only 80: the next three do not convert and 200 is
    // out of range.
    const long long n = part.trimmed().toLongLong(&whole);
    if (whole && n >= bounds.lo && n <= bounds.hi) out.push_back(n);
  }
  return out;
}

// The rename a Save queues, settled against the names stored at the moment the file is
// written: the worker may commit or reset a rename at any time, also while the token waits on
// the credential store. A rename is only queued here; it becomes the device name once the
// device has it. A name field left as it was queues nothing: it may show a longer stored name
// cut to the field's length.
struct NameSettlement {
  // Set by the Save handler before the save runs; typed counts only when this is true.
  bool edited = false;
  std::string typed;  // the field's text, the factory name when empty

  // What the save wrote, and what was queued before it.
  std::string device_name;
  std::string pending;
  std::string prev_pending;

  // Called with the record about to be written and the settings stored at that moment. It
  // overwrites both name fields of the record, so what the form put there does not reach the file.
  // The members set here are the handler's only way to learn what was settled.
  void operator()(Settings& record, const Settings& stored) {
    device_name = strip(stored.device_name);
    if (device_name.empty()) device_name = DEVICE_NAME;
    prev_pending = strip(stored.pending_name);
    pending = prev_pending;
    // Typing the device's present name withdraws a queued rename. With device name "A" and "B"
    // queued, typing "A" clears the queue, typing "C" replaces "B", and an untouched field leaves
    // "B" waiting.
    if (edited) pending = typed == device_name ? std::string() : typed;
    record.device_name = device_name;
    record.pending_name = pending;
  }

  // Meaningful only after the call operator has run. A rename that was already waiting under the
  // same name is not new, so it is not announced again on each Save.
  bool newly_queued() const { return !pending.empty() && pending != prev_pending; }
};

}  // namespace

QHBoxLayout* Win::_app_visibility_row(const std::string& name, const Settings& cfg,
                                      const QString& label) {
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  auto* box = check_box(
      label, cfg.app_enabled(name),
      QStringLiteral("Unchecked apps are hidden from the device's screen cycle. Tap the middle "
                     "button on the device to step through the screens you've enabled."));
  // The map is how the rest of the window finds the box: settings_from_form looks each registry id
  // up here. An app without a row is left out of the enabled apps on Save, so each app that can be
  // enabled needs one on some tab.
  chk_apps[name] = box;
  row->addWidget(box);
  row->addStretch();
  return row;
}

// The autostart functions may be empty, so each is tested before it is called. Without a
// supported() that says yes the box is greyed out; without enabled() it shows as off.
QCheckBox* Win::autostart_checkbox() {
  auto* box = new QCheckBox(QString::fromUtf8(autostart_texts().label));
  if (autostart_.supported && autostart_.supported()) {
    box->setChecked(autostart_.enabled && autostart_.enabled());
    box->setToolTip(QString::fromUtf8(autostart_texts().tooltip));
  } else {
    box->setEnabled(false);
    box->setToolTip(QStringLiteral("Autostart is not available on this system."));
  }
  return box;
}

QWidget* Win::_build_system_tab(const Settings& cfg) {
  auto* page = new QWidget();
  auto* layout = page_layout(page);
  layout->addWidget(build_connection_group(cfg));
  layout->addWidget(build_behavior_group(cfg));
  layout->addWidget(build_display_group(cfg));
  layout->addWidget(build_notices_group(cfg));
  // The stretch takes the spare height, so the groups stay together at the top.
  layout->addStretch();
  return page;
}

// Transport and device name.
QGroupBox* Win::build_connection_group(const Settings& cfg) {
  QVBoxLayout* conn = nullptr;
  auto* conn_box = group(QStringLiteral("CONNECTION"), &conn, 12);
  auto* radios = new QHBoxLayout();
  radios->setSpacing(24);
  rb_ble = new QRadioButton(QStringLiteral("Bluetooth (auto-discover)"));
  rb_usb = new QRadioButton(QStringLiteral("USB-C serial (auto-detect)"));
  // The group has the box as its parent and is deleted with it; it only ties the two radio buttons
  // together and takes no part in the layout.
  auto* transport_group = new QButtonGroup(conn_box);
  transport_group->setExclusive(true);
  transport_group->addButton(rb_ble);
  transport_group->addButton(rb_usb);
  // Any stored value other than "usb" selects Bluetooth.
  const bool usb = cfg.transport == "usb";
  if (ble_available()) {
    (usb ? rb_usb : rb_ble)->setChecked(true);
  } else {
    // The daemon runs the USB link whatever is stored; the window says so rather than offer a
    // choice that does nothing.
    rb_ble->setEnabled(false);
    rb_ble->setToolTip(QString::fromUtf8(BLE_UNAVAILABLE));
    rb_usb->setChecked(true);
  }
  radios->addWidget(rb_ble);
  radios->addWidget(rb_usb);
  radios->addStretch();
  conn->addLayout(radios);
  lbl_transport_note = hint(QString());
  // Stays hidden until show_serial_override has something to say.
  lbl_transport_note->hide();
  conn->addWidget(lbl_transport_note);

  auto* name_row = new QHBoxLayout();
  name_row->setSpacing(14);
  ed_name = new QLineEdit();
  ed_name->setMaxLength(static_cast<int>(row_of(&Settings::device_name).max_chars));
  ed_name->setText(qs(name_for_device(cfg)));
  // Read back from the field, not taken from the settings, because the maximum length may have cut
  // the name. Compared with the full name, an untouched field would look edited and Save would
  // queue a rename to the cut name.
  name_shown_ = ed_name->text();
  ed_name->setPlaceholderText(QStringLiteral("Tolvo Controller"));
  ed_name->setToolTip(QStringLiteral(
      "The BLE name this Tolvo advertises and that the daemon searches for. Give each device a "
      "unique name so multiple Tolvo units don't collide. The new name is pushed the next time "
      "the daemon connects, then the device reconnects under it."));
  name_row->addWidget(new QLabel(QStringLiteral("Device name")));
  name_row->addWidget(ed_name);
  name_row->addStretch();
  conn->addLayout(name_row);
  return conn_box;
}

// Poll interval and login autostart.
QGroupBox* Win::build_behavior_group(const Settings& cfg) {
  auto* behavior_box = new QGroupBox(QStringLiteral("BEHAVIOR"));
  auto* behavior = new QHBoxLayout(behavior_box);
  behavior->setSpacing(14);
  behavior->addWidget(new QLabel(QStringLiteral("Poll every")));
  cb_interval = new QComboBox();
  const long long interval = cfg.poll_interval;
  // Stays -1 when the stored interval matches no preset. That interval then gets an item of its
  // own, such as "77 seconds (custom)", so that opening the window and saving does not change it.
  int selected = -1;
  for (const auto& preset : POLL_INTERVAL_PRESETS) {
    // The seconds travel as the item's data; settings_from_form reads those and never parses the
    // label.
    cb_interval->addItem(QString::fromUtf8(preset.label), preset.seconds);
    if (preset.seconds == interval) selected = cb_interval->count() - 1;
  }
  if (selected < 0) {
    cb_interval->addItem(QStringLiteral("%1 seconds (custom)").arg(interval),
                         static_cast<qlonglong>(interval));
    selected = cb_interval->count() - 1;
  }
  cb_interval->setCurrentIndex(selected);
  behavior->addWidget(cb_interval);
  behavior->addSpacing(24);
  chk_autostart = autostart_checkbox();
  behavior->addWidget(chk_autostart);
  behavior->addStretch();
  return behavior_box;
}

// Brightness and power save.
QGroupBox* Win::build_display_group(const Settings& cfg) {
  QVBoxLayout* display = nullptr;
  auto* display_box = group(QStringLiteral("DISPLAY"), &display, 10);
  auto* bright_row = new QHBoxLayout();
  bright_row->setSpacing(14);
  auto* bright_label = new QLabel(QStringLiteral("Brightness"));
  bright_label->setMinimumWidth(80);
  sl_bright = new QSlider(Qt::Horizontal);
  const Bounds bright = row_of(&Settings::brightness).bounds;
  // The range must be set before the value: a slider limits its value to the range it has at that
  // moment, and the default range ends at 99.
  sl_bright->setRange(static_cast<int>(bright.lo), static_cast<int>(bright.hi));
  sl_bright->setValue(brightness_in_bounds(cfg));
  lbl_bright = new QLabel(QStringLiteral("%1 %").arg(sl_bright->value()));
  lbl_bright->setStyleSheet(
      QStringLiteral("color: %1; font-weight: 700; min-width: 56px;").arg(TERRA));
  // The label is the connection's context, so the connection ends with it.
  connect(sl_bright, &QSlider::valueChanged, lbl_bright,
          [this](int v) { lbl_bright->setText(QStringLiteral("%1 %").arg(v)); });
  bright_row->addWidget(bright_label);
  bright_row->addWidget(sl_bright, 1);
  bright_row->addWidget(lbl_bright);
  display->addLayout(bright_row);
  chk_power_save = check_box(
      QStringLiteral("Power save (turn the screen off when idle)"), cfg.power_save,
      QStringLiteral("Blanks the device's LCD backlight after ~5 minutes with no changes (or poll "
                     "interval + 1 min, whichever is longer). It wakes on any Claude / GitHub / "
                     "Copilot change, a screen touch, or a button press."));
  display->addWidget(chk_power_save);
  return display_box;
}

// Desktop notices: on or off, and the rate-limit thresholds, in one row.
QGroupBox* Win::build_notices_group(const Settings& cfg) {
  auto* notices_box = new QGroupBox(QStringLiteral("NOTIFICATIONS"));
  auto* row = new QHBoxLayout(notices_box);
  row->setSpacing(14);
  chk_notifications = check_box(
      QStringLiteral("Desktop notifications"), cfg.notifications,
      QStringLiteral("A notice when a rate limit reaches a threshold or resets, when the CI run "
                     "fails, and when a review request or an issue comes in. Once each."));
  ed_notice_thresholds = new QLineEdit(thresholds_text(cfg.notice_thresholds));
  ed_notice_thresholds->setPlaceholderText(QStringLiteral("e.g. 80, 95"));
  ed_notice_thresholds->setToolTip(
      QStringLiteral("Whole percents from 1 to 100, separated by commas; anything else is left "
                     "out."));
  ed_notice_thresholds->setMaximumWidth(140);
  connect(chk_notifications, &QCheckBox::toggled, ed_notice_thresholds, &QWidget::setEnabled);
  // toggled fires only on a change, so the first state has to be set by hand. A greyed-out field
  // is still read on Save, so the thresholds survive while notices are off.
  ed_notice_thresholds->setEnabled(cfg.notifications);
  row->addWidget(chk_notifications);
  row->addSpacing(24);
  row->addWidget(new QLabel(QStringLiteral("at")));
  row->addWidget(ed_notice_thresholds);
  row->addWidget(new QLabel(QStringLiteral("% of a rate limit")));
  row->addStretch();
  return notices_box;
}

QWidget* Win::_build_claude_tab(const Settings& cfg) {
  auto* page = new QWidget();
  auto* layout = page_layout(page);

  QVBoxLayout* screens = nullptr;
  auto* screens_box = group(QStringLiteral("SCREENS ON DEVICE"), &screens);
  screens->addLayout(
      _app_visibility_row("usage", cfg, QStringLiteral("Usage — rate limits & reset countdowns")));
  screens->addLayout(
      _app_visibility_row("today", cfg, QStringLiteral("Today — token spend, cache, model split")));
  layout->addWidget(screens_box);

  QVBoxLayout* elements = nullptr;
  auto* elements_box = group(QStringLiteral("TODAY SCREEN ELEMENTS"), &elements);
  chk_today_cost = check_box(
      QStringLiteral("API-equivalent cost"), cfg.today_show_cost,
      QStringLiteral("Show the 'API equiv.' panel (today's cost + the 7-day total) on the Today "
                     "screen."));
  chk_today_cache = check_box(
      QStringLiteral("Cache hit rate"), cfg.today_show_cache,
      QStringLiteral("Show the cache-hit % and bar on the Today screen. The model split (Opus / "
                     "Sonnet / Haiku / Fable) stays visible either way."));
  elements->addWidget(chk_today_cost);
  elements->addWidget(chk_today_cache);
  elements->addWidget(
      hint(QStringLiteral("Uncheck to hide that element from the Today screen; the rest slides up "
                          "to fill the space. The model split always shows. To hide the whole "
                          "screen, uncheck Today above.")));
  layout->addWidget(elements_box);

  QVBoxLayout* remote = nullptr;
  auto* remote_box = group(QStringLiteral("REMOTE CLAUDE CODE HOSTS"), &remote);
  QStringList hosts;
  for (const std::string& host : cfg.remote_claude_hosts) hosts << qs(host);
  // Joined with ", "; settings_from_form splits at the commas and strips the blanks, so the list
  // comes back unchanged.
  ed_remote_hosts = new QLineEdit(hosts.join(QStringLiteral(", ")));
  ed_remote_hosts->setPlaceholderText(QStringLiteral("e.g. devbox, gpu-server"));
  remote->addWidget(ed_remote_hosts);
  remote->addWidget(hint(QStringLiteral(
      "Comma-separated SSH host aliases from your ~/.ssh/config — the same names you'd type as "
      "`ssh <name>`. The daemon runs claude_logs over that connection every few minutes and "
      "folds the result into the numbers above; it never sends or stores a password, so "
      "key-based auth must already work non-interactively for each host. Leave blank to only "
      "count this machine.")));
  layout->addWidget(remote_box);
  layout->addWidget(build_claude_hooks_group());

  layout->addStretch();
  return page;
}

// This group takes no Settings: the switch shows what Claude Code's own settings file holds when
// the tab is built, and nothing about it is kept in this program's settings.
QGroupBox* Win::build_claude_hooks_group() {
  const HookStatus status = claude_hook_status(claude_settings_path(), hook_command(hook_program_));
  // An outdated hook counts as switched on. The value is kept as the baseline for
  // apply_claude_hooks, which acts only when the box differs from it.
  claude_hooks_shown_ =
      status.state == HookInstallState::INSTALLED || status.state == HookInstallState::OUTDATED;
  QVBoxLayout* body = nullptr;
  auto* box = group(QStringLiteral("CLAUDE CODE HOOK"), &body);
  chk_claude_hooks = check_box(
      QStringLiteral("Show when Claude Code needs you"), claude_hooks_shown_,
      QStringLiteral("Adds Tolvo's hook to ~/.claude/settings.json on Save; unchecked, removes it "
                     "again."));
  body->addWidget(chk_claude_hooks);
  body->addWidget(hint(QStringLiteral(
      "When Claude Code waits for your permission, an answer or your next prompt, the device's "
      "strip says so within seconds. Tolvo adds its hook (tolvo-hook, beside this program) for "
      "Notification, Stop, UserPromptSubmit and SessionEnd, and leaves everything else in the "
      "file as it is. Claude Code on this machine only, not on the remote hosts.")));
  lbl_claude_hooks = hint(qs(status.message));
  // The status message appears only when the hook is outdated or the file could not be read. The
  // label is created in every case, because apply_claude_hooks hides it after a successful change.
  lbl_claude_hooks->setVisible(status.state == HookInstallState::OUTDATED ||
                               status.state == HookInstallState::UNREADABLE);
  body->addWidget(lbl_claude_hooks);
  return box;
}

QWidget* Win::_build_github_tab(const Settings& cfg) {
  auto* page = new QWidget();
  auto* layout = page_layout(page);

  layout->addLayout(_app_visibility_row("github", cfg));
  layout->addWidget(_app_description("github"));

  QVBoxLayout* token = nullptr;
  auto* token_box = group(QStringLiteral("Token"), &token);
  ed_token = new QLineEdit(qs(cfg.github_token));
  // What the field showed at first, so that Save can tell a token the user emptied from one that
  // was never there to show.
  token_shown_ = ed_token->text();
  ed_token->setEchoMode(QLineEdit::Password);
  ed_token->setPlaceholderText(
      QStringLiteral("ghp_… (classic) or github_pat_… (fine-grained) personal access token"));
  token->addWidget(ed_token);
  token->addWidget(hint(QStringLiteral(
      "Personal access token with read on issues + pull requests. Leave blank to disable polling "
      "— the screen will still show if its visibility checkbox is on.")));
  layout->addWidget(token_box);

  QVBoxLayout* ci = nullptr;
  auto* ci_box = group(QStringLiteral("CI/CD status (GitHub Actions)"), &ci);
  ci->addLayout(_app_visibility_row("ci", cfg, QStringLiteral("Show CI/CD status on device")));
  auto* focus_label = new QLabel(QStringLiteral("Auto-focus the device on the CI/CD screen when:"));
  focus_label->setObjectName(QStringLiteral("muted"));
  ci->addWidget(focus_label);
  chk_ci_focus_fail = check_box(QStringLiteral("A workflow run fails"), cfg.ci_focus_fail);
  chk_ci_focus_action =
      check_box(QStringLiteral("A run needs approval / action (environment protection rule)"),
                cfg.ci_focus_action);
  chk_ci_focus_success = check_box(QStringLiteral("A workflow run succeeds"), cfg.ci_focus_success);
  ci->addWidget(chk_ci_focus_fail);
  ci->addWidget(chk_ci_focus_action);
  ci->addWidget(chk_ci_focus_success);
  ci->addWidget(hint(QStringLiteral(
      "Watches the latest run of your most recently pushed repos (reuses the token above — needs "
      "Actions: read). Auto-focus only fires while the CI/CD screen is enabled.")));
  layout->addWidget(ci_box);

  // The "ci" row above must have been built by now: indexing the map for a missing name would
  // insert a null box. The call that follows sets the first state and must come after the three
  // focus boxes exist, or they would be skipped.
  connect(chk_apps["ci"], &QCheckBox::toggled, this, [this] { _sync_ci(); });
  _sync_ci();

  layout->addStretch();
  return page;
}

QWidget* Win::_build_copilot_tab(const Settings& cfg) {
  auto* page = new QWidget();
  auto* layout = page_layout(page);

  layout->addLayout(_app_visibility_row("copilot", cfg));
  layout->addWidget(_app_description("copilot"));

  QVBoxLayout* org = nullptr;
  auto* org_box = group(QStringLiteral("Org"), &org);
  ed_copilot_org = new QLineEdit(qs(cfg.copilot_org));
  ed_copilot_org->setPlaceholderText(QStringLiteral("github org slug (e.g. my-company)"));
  org->addWidget(ed_copilot_org);
  org->addWidget(hint(
      QStringLiteral("Org slug → drives seat status, last activity and editor. Reuses the GitHub "
                     "PAT from the GitHub tab; PAT needs admin / seat access on this org.")));
  layout->addWidget(org_box);

  QVBoxLayout* usage = nullptr;
  auto* usage_box = group(QStringLiteral("AI usage"), &usage);
  ed_copilot_enterprise = new QLineEdit(qs(cfg.copilot_enterprise));
  ed_copilot_enterprise->setPlaceholderText(
      QStringLiteral("optional enterprise slug (e.g. my-enterprise)"));
  usage->addWidget(ed_copilot_enterprise);
  auto* pool_row = new QHBoxLayout();
  pool_row->setSpacing(10);
  auto* pool_label = new QLabel(QStringLiteral("Pool"));
  pool_label->setMinimumWidth(60);
  sp_copilot_allowance = new QSpinBox();
  const Bounds pool = row_of(&Settings::copilot_allowance).bounds;
  // Range first, then value: the spin box limits whatever it is given to the range it has at that
  // moment.
  sp_copilot_allowance->setRange(static_cast<int>(pool.lo), static_cast<int>(pool.hi));
  sp_copilot_allowance->setSingleStep(100);
  sp_copilot_allowance->setSuffix(QStringLiteral(" credits"));
  // A field like the others: typed, or stepped with the arrow keys and the wheel. The style
  // sheet's dark fill leaves the platform's step buttons without visible arrows.
  sp_copilot_allowance->setButtonSymbols(QAbstractSpinBox::NoButtons);
  long long allowance = cfg.copilot_allowance;
  // A stored 0 is shown as the default allowance. Save reads the number in the field, so it writes
  // that default and not the 0.
  if (allowance == 0) allowance = DEFAULT_INCLUDED_AI_CREDITS;
  sp_copilot_allowance->setValue(clamp_int(allowance, pool));
  pool_row->addWidget(pool_label);
  pool_row->addWidget(sp_copilot_allowance, 1);
  usage->addLayout(pool_row);
  usage->addWidget(hint(QStringLiteral(
      "Leave enterprise blank to read AI usage from the org. Set an enterprise slug to read "
      "enterprise-wide consumption instead. Pool is the total monthly included AI-credit "
      "allowance GitHub shows for that billing entity.")));
  layout->addWidget(usage_box);

  layout->addStretch();
  return page;
}

void Win::show_serial_override(const std::string& port) {
  // The choice is taken from the buttons before they are forced to USB below, and only once: a
  // second call would find USB checked and record it as the user's choice. With Bluetooth
  // selected, this keeps "ble", and a Save during the override still writes "ble".
  if (!kept_transport_) kept_transport_ = rb_usb->isChecked() ? "usb" : "ble";
  const bool saved_usb = *kept_transport_ == "usb";
  rb_usb->setChecked(true);
  rb_ble->setEnabled(false);
  rb_usb->setEnabled(false);
  const QString in_use = port == "auto" ? QStringLiteral("USB serial (auto-detect)")
                                        : QStringLiteral("USB serial on ") + qs(port);
  // Both texts are filled in by one arg call. Chained calls would also replace a "%2" that
  // happened to stand in the port's name.
  lbl_transport_note->setText(
      QStringLiteral("In use: %1, set by --serial on the command line. The saved choice (%2) "
                     "applies when Tolvo starts without it.")
          .arg(in_use, saved_usb ? QStringLiteral("USB-C serial") : QStringLiteral("Bluetooth")));
  lbl_transport_note->show();
}

// Brings a name written elsewhere, such as a committed rename, into the field. The counter is
// compared first, so the settings are loaded only after a name was written. Field and name_shown_
// change together; otherwise the next Save would take the refreshed name for one typed by the
// user.
void Win::refresh_name_field() {
  const std::uint64_t writes = device_name_writes();
  if (writes == name_writes_seen_) return;
  name_writes_seen_ = writes;
  if (ed_name->text() != name_shown_) return;  // what the user is typing stays
  ed_name->setText(qs(name_for_device(load_settings_stored())));
  name_shown_ = ed_name->text();
}

// Greys out the three focus boxes while the CI screen is off. Their check marks stay as they are
// and are still saved, so switching the screen back on restores the earlier choice.
void Win::_sync_ci() {
  auto it = chk_apps.find("ci");
  const bool on = it != chk_apps.end() && it->second->isChecked();
  for (QCheckBox* box : {chk_ci_focus_fail, chk_ci_focus_action, chk_ci_focus_success}) {
    if (box) box->setEnabled(on);
  }
}

// Starts from a default Settings, not from the stored one: a setting that has a widget but is not
// read here reaches the save with its default value. Each new widget therefore needs its line in
// this method. It changes nothing in the window and may run only after all the tabs are built.
Settings Win::settings_from_form() const {
  Settings form;
  form.github_token = text_of(ed_token);
  form.copilot_org = text_of(ed_copilot_org);
  form.copilot_enterprise = text_of(ed_copilot_enterprise);
  form.copilot_allowance = sp_copilot_allowance->value();
  form.brightness = sl_bright->value();
  // A choice kept by show_serial_override comes before the buttons, which show USB during the
  // override whatever was saved.
  form.transport = kept_transport_ ? *kept_transport_ : rb_usb->isChecked() ? "usb" : "ble";
  long long interval = cb_interval->currentData().toLongLong();
  // 0 is what an item without usable data yields, and it stands for the default interval. The next
  // line only raises a value that is too small; it sets no upper limit.
  if (interval == 0) interval = POLL_INTERVAL;
  form.poll_interval = std::max(row_of(&Settings::poll_interval).bounds.lo, interval);
  form.power_save = chk_power_save->isChecked();
  // Cleared first, so that only the boxes checked now count and not the apps a default Settings
  // may start with.
  form.enabled_apps.clear();  // in registry order
  for (const auto& app : APP_REGISTRY) {
    auto it = chk_apps.find(app.id);
    if (it != chk_apps.end() && it->second->isChecked()) form.enabled_apps.push_back(app.id);
  }
  form.device_name = text_of(ed_name);
  // The form cannot know what is queued in the file; NameSettlement fills this in while the file
  // is being written.
  form.pending_name.clear();
  form.today_show_cost = chk_today_cost->isChecked();
  form.today_show_cache = chk_today_cache->isChecked();
  // Empty pieces are dropped, so " devbox ,, gpu-server," gives two hosts and a blank field gives
  // none.
  for (const QString& part : ed_remote_hosts->text().split(QLatin1Char(','))) {
    std::string host = strip(part.toStdString());
    if (!host.empty()) form.remote_claude_hosts.push_back(host);
  }
  form.ci_focus_fail = chk_ci_focus_fail->isChecked();
  form.ci_focus_action = chk_ci_focus_action->isChecked();
  form.ci_focus_success = chk_ci_focus_success->isChecked();
  form.notifications = chk_notifications->isChecked();
  form.notice_thresholds = thresholds_of(ed_notice_thresholds);
  return form;
}

// A token field left as it was writes the token it shows again, in its current form. Left
// empty, it may be empty only because the credential store could not be read when the window
// was filled, and saving that empty text would delete the stored entry: the stored form goes
// to the save instead, which keeps it (and moves a readable older form into the store).
void Win::keep_unshown_token(Settings& form) const {
  // A field the user has emptied differs from token_shown_ and passes through as empty, which is
  // how a token is removed. Only an untouched and empty field is replaced by the stored form.
  const bool token_edited = ed_token->text() != token_shown_;
  if (!token_edited && form.github_token.empty())
    form.github_token = load_settings_stored().github_token;
}

// Only a turned switch changes Claude Code's file: a Save of other settings leaves it alone,
// also when it cannot be read.
void Win::apply_claude_hooks() {
  const bool wanted = chk_claude_hooks->isChecked();
  if (wanted == claude_hooks_shown_) return;
  HookSettingsOutcome out;
  std::error_code ec;
  // The program is looked for only when the hook is to be added; taking it out works without it.
  // With the error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  if (wanted && !std::filesystem::exists(path_from_utf8(hook_program_), ec)) {
    out.message =
        "no tolvo-hook at " + excerpt(hook_program_, PATH_EXCERPT_CHARS) + " — nothing changed";
  } else if (wanted) {
    out = install_claude_hooks(claude_settings_path(), hook_command(hook_program_));
  } else {
    out = uninstall_claude_hooks(claude_settings_path());
  }
  if (out.result == HookSettingsResult::FAILED) {
    // The baseline is left as it was, so the box still differs from it and the next Save tries
    // again.
    append_ui_line(qs("[ui] Claude Code hook not changed — " + out.message));
    return;
  }
  // The new state becomes the baseline, so further Saves leave the file alone until the switch is
  // turned again.
  claude_hooks_shown_ = wanted;
  lbl_claude_hooks->hide();
  append_ui_line(qs("[ui] " + out.message));
}

// Rewritten on every save, so a moved executable is repaired by one save.
void Win::apply_autostart() {
  if (!autostart_.supported || !autostart_.supported()) return;
  // A missing set function and one that returns false end the same way, with a line in the log.
  // The settings are already written by then and stay written.
  if (!autostart_.set || !autostart_.set(chk_autostart->isChecked())) {
    append_ui_line(QString::fromUtf8(autostart_texts().failure_line));
  }
}

// The order matters. The form is read and the two special fields, name and token, are settled
// before the file is written. Autostart and the hook follow only after a successful write, then
// the fields' baselines move on, and the callback comes last, so that it sees the names as they
// were stored. A failure of autostart or the hook is logged but does not undo the save or turn its
// result into a failure.
void Win::_on_save_clicked() {
  Settings form = settings_from_form();
  NameSettlement names;
  // Compared with what the window last put in the field, not with the stored name, which may have
  // changed since or be too long for the field.
  names.edited = ed_name->text() != name_shown_;
  names.typed = form.device_name.empty() ? std::string(DEVICE_NAME) : form.device_name;
  keep_unshown_token(form);

  // A file that cannot be written ends the save here: nothing else changes, and the window says
  // why (a reader holding the file, a folder that cannot be made) where the user just clicked.
  try {
    // Passed by reference because the result is read from names afterwards; a copy would take the
    // settled names with it and leave this object empty.
    save_settings(form, std::ref(names));
  } catch (const std::exception& e) {
    // The reason, without a "Settings not saved — " of its own where it already says so.
    std::string_view reason = e.what();
    // An error text of "Settings not saved — disk full" is cut to "disk full", so the line below
    // does not say it twice. A text without that beginning, or shorter than it, is used whole.
    constexpr std::string_view already = "Settings not saved — ";
    if (reason.substr(0, already.size()) == already) reason.remove_prefix(already.size());
    append_ui_line(qs("[ui] settings not saved — " + std::string(reason)));
    show_save_result(false, qs(std::string(reason)));
    return;
  }
  // The form still holds the typed name here; these lines put in what was really written, for the
  // callback below.
  form.device_name = names.device_name;
  form.pending_name = names.pending;

  if (names.newly_queued()) {
    append_ui_line(
        qs("[ui] rename to '" + names.pending + "' queued — applies on the next connect"));
  }
  apply_autostart();
  apply_claude_hooks();
  // Shows what the save was given: after "80, abc" the field reads "80".
  ed_notice_thresholds->setText(thresholds_text(form.notice_thresholds));  // what was kept
  // The saved texts become the new baselines. Without this the next Save would treat the name as
  // edited again, and refresh_name_field would take the field for one still being typed in and
  // never update it.
  token_shown_ = ed_token->text();
  name_shown_ = ed_name->text();

  // The callback sees the token in clear where the window has it; a kept token the window
  // could not show goes in its stored form, which still tells a set token from a cleared one.
  if (on_save_) on_save_(form);
  append_ui_line(QStringLiteral("[ui] settings saved"));
  show_save_result(true);
}

}  // namespace tolvo
