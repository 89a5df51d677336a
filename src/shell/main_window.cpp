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
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/excerpt.h"
#include "core/log.h"
#include "core/sent_record.h"
#include "hooks/claude_hook_settings.h"
#include "platform_base/clock.h"
#include "platform_base/log_file.h"
#include "platform_base/paths.h"
#include "settings/config.h"
#include "shell/app_icon.h"
#include "shell/now_panel.h"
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

// The window's size on a screen with room for it, and its narrowest width.
constexpr int WINDOW_WIDTH = 720;
constexpr int WINDOW_HEIGHT = 820;
constexpr int MIN_WIDTH = 640;
// Left of the screen's free height for the title bar the window manager adds.
constexpr int TITLE_BAR_ALLOWANCE = 40;
// What the tabs and the log keep when the window is short: the tab bar and a few rows of the
// page (which then scrolls), a few lines of the log.
constexpr int TABS_MIN_HEIGHT = 140;
constexpr int LOG_MIN_HEIGHT = 88;
// The widest a Save failure's reason is shown beside the buttons (all of it in the tool tip).
constexpr int SAVE_RESULT_MAX_WIDTH = 300;

// A tab page that scrolls when the window is shorter than the page. Its preferred size is the
// page's, not the scroll area's usual cap, so a window with room shows the page whole.
class PageScroll : public QScrollArea {
 public:
  explicit PageScroll(QWidget* page) {
    setObjectName(QStringLiteral("pageScroll"));
    page->setObjectName(QStringLiteral("page"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidget(page);
  }

  QSize sizeHint() const override {
    const QSize page = widget() ? widget()->sizeHint() : QSize();
    return page + QSize(verticalScrollBar()->sizeHint().width(), 0);
  }
};

}  // namespace

Win::Win(SaveCallback on_save, Event* stop_event, AutostartOps autostart, QWidget* parent)
    : QMainWindow(parent),
      on_save_(std::move(on_save)),
      stop_event_(stop_event),
      autostart_(std::move(autostart)) {
  open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  setWindowTitle(QStringLiteral("Tolvo"));
  setWindowIcon(_make_app_icon());
  // A refusal from the notification service may come back after the window is gone.
  notifier_ = std::make_unique<Notifier>(make_notice_sender(std::make_shared<TrayNoticeSender>(
      [win = QPointer<Win>(this)] { return win ? win->tray_ : nullptr; })));
  hook_program_ = tolvo_hook_program();
  name_writes_seen_ = device_name_writes();  // before the read: a later write is caught up with
  _build_ui(load_settings());
  _wire_drain_timer();
  // The least the layout can be drawn in (with the style sheet's fonts and paddings) is the
  // window's minimum. It is the usual size where the screen has room, else the screen's free
  // area, never below that minimum.
  ensurePolished();
  setMinimumSize(minimumSizeHint());
  QSize size(WINDOW_WIDTH, WINDOW_HEIGHT);
  if (QScreen* shown_on = screen()) {
    const QRect free = shown_on->availableGeometry();
    size = size.boundedTo(QSize(free.width(), free.height() - TITLE_BAR_ALLOWANCE));
  }
  resize(size.expandedTo(minimumSize()));
}

void Win::_build_ui(const Settings& cfg) {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("central"));
  central->setMinimumWidth(MIN_WIDTH);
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

  now_panel = new NowPanel();
  root->addWidget(now_panel);

  chk_apps.clear();
  tabs = new QTabWidget();
  tabs->addTab(new PageScroll(_build_system_tab(cfg)), QStringLiteral("System"));
  tabs->addTab(new PageScroll(_build_claude_tab(cfg)), QStringLiteral("Claude"));
  tabs->addTab(new PageScroll(_build_github_tab(cfg)), QStringLiteral("GitHub"));
  tabs->addTab(new PageScroll(_build_copilot_tab(cfg)), QStringLiteral("Copilot"));
  // Shown whole while there is room; shorter, the page scrolls (after the log gave up its
  // height, see below).
  tabs->setMinimumHeight(TABS_MIN_HEIGHT);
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
  // The log asks for no more than its few lines and takes what is left: the window's spare
  // height goes to it, and a short window takes height from it first.
  log_view->setMinimumHeight(LOG_MIN_HEIGHT);
  log_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  root->addWidget(log_view, 1);
  follow_log_end();

  auto* footer = new QHBoxLayout();
  auto* path = new QLabel(QStringLiteral("Config: ") + QString::fromStdString(config_path()));
  path->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(MUTED));
  // A long path is cut at the window's edge, never widens the window past the screen.
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  path->setToolTip(QString::fromStdString(config_path()));
  lbl_save_result = new QLabel();
  lbl_save_result->hide();
  save_result_timer = new QTimer(this);
  save_result_timer->setSingleShot(true);
  save_result_timer->setInterval(SAVED_SHOWN_MS);
  connect(save_result_timer, &QTimer::timeout, lbl_save_result, &QLabel::hide);
  btn_hide = new QPushButton(QStringLiteral("Hide to tray"));
  btn_save = new QPushButton(QStringLiteral("Save"));
  btn_save->setObjectName(QStringLiteral("primary"));
  btn_quit = new QPushButton(QStringLiteral("Quit"));
  connect(btn_hide, &QPushButton::clicked, this, &QWidget::hide);
  connect(btn_save, &QPushButton::clicked, this, [this] { _on_save_clicked(); });
  connect(btn_quit, &QPushButton::clicked, this, [this] { _on_quit_clicked(); });
  footer->addWidget(path, 1);
  footer->addWidget(lbl_save_result);
  footer->addWidget(btn_hide);
  footer->addWidget(btn_save);
  footer->addWidget(btn_quit);
  root->addLayout(footer);

  setCentralWidget(central);
}

void Win::follow_log_end() {
  QScrollBar* bar = log_view->verticalScrollBar();
  // What the user scrolled to. Only a view that is shown counts: a hidden one is not laid out,
  // and the view sets its range and place anew when it is shown again.
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    if (appending_log_ || !log_view->isVisible()) return;
    log_following_ = value >= bar->maximum();
    const QTextBlock top = log_view->document()->findBlockByLineNumber(value);
    log_top_block_ = top.blockNumber();
    log_top_line_ = value - top.firstLineNumber();
  });
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (!appending_log_) keep_log_place();
  });
}

void Win::keep_log_place() {
  if (!log_view->isVisible()) return;
  QScrollBar* bar = log_view->verticalScrollBar();
  int wanted = bar->maximum();
  if (!log_following_) {
    const QTextBlock top = log_view->document()->findBlockByNumber(std::max(0, log_top_block_));
    wanted = log_top_block_ < 0 ? 0 : top.firstLineNumber() + log_top_line_;
    wanted = std::min(wanted, bar->maximum());
  }
  if (bar->value() != wanted) bar->setValue(wanted);
}

void Win::append_log_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  QTextDocument* doc = log_view->document();
  const int before = doc->isEmpty() ? 0 : doc->blockCount();
  appending_log_ = true;
  for (const std::string& line : lines) log_view->appendPlainText(QString::fromStdString(line));
  appending_log_ = false;
  // The view drops its oldest lines past its limit: the line shown first moves up as many.
  const int dropped = before + static_cast<int>(lines.size()) - doc->blockCount();
  if (!log_following_ && dropped > 0) {
    log_top_block_ -= dropped;
    if (log_top_block_ < 0) log_top_line_ = 0;
  }
  keep_log_place();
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
  append_log_lines(drain_log_queue(DRAIN_MAX_LINES));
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
  const double at = now();
  if (auto sent = sent_record_after(records_seen_)) {
    records_seen_ = sent->sequence;
    now_panel->show_record(*sent, at);
    notifier_->observe(*sent);
  }
  refresh_tray_glance(at);
}

void Win::append_ui_line(const QString& line) {
  // Through the window's queue, not `log`: never on standard output, and shown in order after
  // the lines that the save itself logged.
  log_line(line.toStdString());
}

void Win::show_save_result(bool saved, const QString& reason) {
  save_result_timer->stop();
  if (saved) {
    lbl_save_result->setText(QStringLiteral("Saved"));
    lbl_save_result->setToolTip(QString());
    lbl_save_result->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(OK_GREEN));
    save_result_timer->start();  // a failure stays until the next Save
  } else {
    const QString text = QStringLiteral("Not saved — ") + reason;
    lbl_save_result->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(ERR_RED));
    lbl_save_result->ensurePolished();  // measured in the font it is shown in
    lbl_save_result->setText(
        lbl_save_result->fontMetrics().elidedText(text, Qt::ElideRight, SAVE_RESULT_MAX_WIDTH));
    lbl_save_result->setToolTip(text);
  }
  lbl_save_result->show();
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
