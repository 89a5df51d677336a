// The tray at a glance: what the window's Now panel shows, in the tray's tool tip, a mark on
// its icon and the first lines of its menu.
#include <QAction>
#include <QColor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "core/glance.h"
#include "shell/main_window.h"
#include "shell/now_panel.h"
#include "shell/style.h"

namespace tolvo {
namespace {

// The usual icon with a dot in its lower right corner in the band's colour (muted when the
// figures are not live).
QIcon marked_icon(const QIcon& base, int mark) {
  QPixmap pixmap = base.pixmap(QSize(256, 256));
  if (pixmap.isNull()) return base;
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const char* colour = MUTED;
  if (mark == static_cast<int>(SessionBand::CALM)) colour = OK_GREEN;
  if (mark == static_cast<int>(SessionBand::HIGH)) colour = AMBER;
  if (mark == static_cast<int>(SessionBand::CRITICAL)) colour = ERR_RED;
  const double d = pixmap.width() * 0.42;
  const QRectF dot(pixmap.width() - d - 4, pixmap.height() - d - 4, d, d);
  p.setPen(QPen(QColor(BG_DARK), pixmap.width() * 0.05));
  p.setBrush(QColor(colour));
  p.drawEllipse(dot);
  p.end();
  return QIcon(pixmap);
}

constexpr int STALE_MARK = 3;

}  // namespace

void Win::refresh_tray_glance(double now) {
  if (!tray_) return;
  const std::optional<SentRecord>& sent = now_panel->shown();
  const std::string connection = shown_status_ ? shown_status_->label : std::string();
  const std::string tip = tray_tooltip(sent, connection, now, now_panel->session_pace(now));
  if (tip != tray_tooltip_shown_) {
    tray_->setToolTip(QString::fromStdString(tip));
    tray_tooltip_shown_ = tip;
  }

  int mark = -1;
  if (sent) {
    mark = stale_reasons(*sent, now).empty()
               ? static_cast<int>(session_band(sent->record.session_percent.value_or(0)))
               : STALE_MARK;
  }
  if (mark != tray_mark_shown_) {
    tray_->setIcon(mark < 0 ? tray_icon_ : marked_icon(tray_icon_, mark));
    tray_mark_shown_ = mark;
  }

  std::vector<std::string> figures;
  if (sent) figures = tray_menu_lines(*sent, now);
  if (figures == tray_figures_shown_ || !tray_show_action_) return;
  QMenu* menu = tray_->contextMenu();
  for (QAction* a : tray_figure_actions_) {
    menu->removeAction(a);
    a->deleteLater();
  }
  tray_figure_actions_.clear();
  for (const std::string& line : figures) {
    auto* a = new QAction(QString::fromStdString(line), menu);
    a->setEnabled(false);
    menu->insertAction(tray_show_action_, a);
    tray_figure_actions_.push_back(a);
  }
  if (!figures.empty()) tray_figure_actions_.push_back(menu->insertSeparator(tray_show_action_));
  tray_figures_shown_ = std::move(figures);
}

}  // namespace tolvo
