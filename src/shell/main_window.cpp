#include "shell/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/excerpt.h"
#include "core/log.h"
#include "platform_base/log_file.h"
#include "platform_base/paths.h"
#include "settings/config.h"
#include "shell/app_icon.h"
#include "shell/style.h"

namespace tolvo {
namespace {

QString dot_style(const char* colour) {
  return QStringLiteral("color: %1; font-size: 18px;").arg(QLatin1String(colour));
}

// The colour of the status dot for a status state; unknown states are MUTED.
const char* status_color(const std::string& state) {
  if (state == "ok") return OK_GREEN;
  if (state == "warn") return AMBER;
  if (state == "err") return ERR_RED;
  return MUTED;  // "idle" and anything unknown
}

}  // namespace

Win::Win(SaveCallback on_save, Event* stop_event, AutostartOps autostart, QWidget* parent)
    : QMainWindow(parent),
      on_save_(std::move(on_save)),
      stop_event_(stop_event),
      autostart_(std::move(autostart)) {
  open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  setWindowTitle(QStringLiteral("Tolvo"));
  setWindowIcon(_make_app_icon());
  setMinimumSize(640, 720);
  resize(720, 820);
  // A refusal from the notification service may come back after the window is gone.
  notifier_ = std::make_unique<Notifier>(make_notice_sender(std::make_shared<TrayNoticeSender>(
      [win = QPointer<Win>(this)] { return win ? win->tray_ : nullptr; })));
  name_writes_seen_ = device_name_writes();  // before the read: a later write is caught up with
  _build_ui(load_settings());
  _wire_drain_timer();
}

void Win::_build_ui(const Settings& cfg) {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("central"));
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(24, 20, 24, 18);
  root->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  auto* brand = new QLabel(QStringLiteral("Tolvo"));
  brand->setObjectName(QStringLiteral("brand"));
  auto* tagline = new QLabel(QStringLiteral("desk-side dev monitor"));
  tagline->setObjectName(QStringLiteral("muted"));
  status_dot = new QLabel(QStringLiteral("●"));
  status_dot->setStyleSheet(dot_style(MUTED));
  status_text = new QLabel(QStringLiteral("Starting…"));
  status_text->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(CREAM));
  header->addWidget(brand);
  header->addWidget(tagline);
  header->addStretch();
  header->addWidget(status_dot);
  header->addWidget(status_text);
  root->addLayout(header);

  auto* sep = new QFrame();
  sep->setObjectName(QStringLiteral("hsep"));
  sep->setFrameShape(QFrame::HLine);
  root->addWidget(sep);

  chk_apps.clear();
  tabs = new QTabWidget();
  tabs->addTab(_build_system_tab(cfg), QStringLiteral("System"));
  tabs->addTab(_build_claude_tab(cfg), QStringLiteral("Claude"));
  tabs->addTab(_build_github_tab(cfg), QStringLiteral("GitHub"));
  tabs->addTab(_build_copilot_tab(cfg), QStringLiteral("Copilot"));
  root->addWidget(tabs);

  auto* log_header = new QHBoxLayout();
  auto* section = new QLabel(QStringLiteral("LIVE LOG"));
  section->setObjectName(QStringLiteral("sectionLabel"));
  btn_log_folder = new QPushButton(QStringLiteral("Open log folder"));
  btn_log_folder->setToolTip(QString::fromStdString(log_file_path()));
  // Compact, so the row stays as low as its label and the log keeps its height.
  btn_log_folder->setStyleSheet(QStringLiteral("padding: 2px 12px; font-size: 11px;"));
  connect(btn_log_folder, &QPushButton::clicked, this, [this] { open_log_folder(); });
  log_header->addWidget(section);
  log_header->addStretch();
  log_header->addWidget(btn_log_folder);
  root->addLayout(log_header);

  log_view = new QPlainTextEdit();
  log_view->setReadOnly(true);
  log_view->setMaximumBlockCount(LOG_VIEW_MAX_LINES);
  log_view->setPlaceholderText(QStringLiteral("Waiting for daemon output…"));
  root->addWidget(log_view, 1);

  auto* footer = new QHBoxLayout();
  auto* path = new QLabel(QStringLiteral("Config: ") + QString::fromStdString(config_path()));
  path->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(MUTED));
  btn_hide = new QPushButton(QStringLiteral("Hide to tray"));
  btn_save = new QPushButton(QStringLiteral("Save"));
  btn_save->setObjectName(QStringLiteral("primary"));
  btn_quit = new QPushButton(QStringLiteral("Quit"));
  connect(btn_hide, &QPushButton::clicked, this, &QWidget::hide);
  connect(btn_save, &QPushButton::clicked, this, [this] { _on_save_clicked(); });
  connect(btn_quit, &QPushButton::clicked, this, [this] { _on_quit_clicked(); });
  footer->addWidget(path);
  footer->addStretch();
  footer->addWidget(btn_hide);
  footer->addWidget(btn_save);
  footer->addWidget(btn_quit);
  root->addLayout(footer);

  setCentralWidget(central);
}

void Win::open_log_folder() {
  const std::string folder = log_folder();
  try {
    create_private_folders(folder);
  } catch (const std::exception&) {
    // Nothing to show then; the desktop's refusal below says so.
  }
  if (!open_url(QUrl::fromLocalFile(QString::fromStdString(folder)))) {
    append_ui_line(QStringLiteral("[ui] Could not open the log folder ") +
                   QString::fromStdString(excerpt(folder, PATH_EXCERPT_CHARS)));
  }
}

void Win::_wire_drain_timer() {
  drain_timer = new QTimer(this);
  drain_timer->setInterval(DRAIN_INTERVAL_MS);
  connect(drain_timer, &QTimer::timeout, this, [this] { _drain(); });
  drain_timer->start();
}

void Win::_drain() {
  for (const std::string& line : drain_log_queue(DRAIN_MAX_LINES)) {
    log_view->appendPlainText(QString::fromStdString(line));
  }
  // Five ticks a second for as long as the daemon runs, window shown or not: restyling the dot
  // re-polishes the widget every time, so it happens only when the state has changed.
  Status status = _snapshot_status();
  if (!shown_status_ || shown_status_->state != status.state) {
    status_dot->setStyleSheet(dot_style(status_color(status.state)));
  }
  if (!shown_status_ || shown_status_->label != status.label) {
    status_text->setText(QString::fromStdString(status.label));
  }
  shown_status_ = std::move(status);
  refresh_name_field();
  notifier_->catch_up();
}

void Win::append_ui_line(const QString& line) {
  // Through the window's queue, not `log`: never on standard output, and shown in order after
  // the lines that the save itself logged.
  log_line(line.toStdString());
}

void Win::_on_quit_clicked() {
  // The worker must see the stop before the loop ends: the process exits right after it.
  if (stop_event_) stop_event_->set();
  QCoreApplication::exit(0);
}

void Win::show_normal() {
  showNormal();
  raise();
  activateWindow();
}

void Win::closeEvent(QCloseEvent* e) {
  // Closing only hides: the tray icon stays and the worker keeps running.
  e->ignore();
  hide();
}

}  // namespace tolvo
