/*
 * Shows the latest record as labels and bars, and keeps its time-dependent texts moving. The
 * constructor builds all the widgets; show_record stores a record, feeds the pace histories from
 * live figures, and then runs fill_static for what depends on the record alone and tick for what
 * also depends on the clock. A one-second timer repeats tick, which works from the stored record
 * and settles what is muted. The bars paint themselves from the parts they were last given.
 */
#include "shell/now_panel.h"

#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/countdown.h"
#include "core/glance.h"
#include "core/time.h"
#include "platform_base/clock.h"
#include "shell/style.h"

namespace tolvo {
namespace {

// The model families of the split, in the device's order, with their colours.
struct Family {
  const char* name;
  // A pointer to the record's member, so that one loop in fill_static can read each family's
  // share.
  std::optional<long long> Record::*share;
  const char* colour;
};
// The order here is the order of the bar's parts and of the legend, left to right.
const Family FAMILIES[] = {{"opus", &Record::opus_share, TERRA},
                           {"sonnet", &Record::sonnet_share, AMBER},
                           {"haiku", &Record::haiku_share, OK_GREEN},
                           {"fable", &Record::fable_share, CREAM}};

// CALM leaves the switch and takes the accent colour, as would a value outside the enum.
const char* band_colour(long long percent) {
  switch (session_band(percent)) {
    case SessionBand::CRITICAL:
      return ERR_RED;
    case SessionBand::HIGH:
      return AMBER;
    case SessionBand::CALM:
      break;
  }
  return TERRA;
}

// Percent to a fraction of the bar: 45 gives 0.45, 130 gives 1.0 and -5 gives 0.
double share_of(long long percent) {
  return std::clamp(static_cast<double>(percent) / 100.0, 0.0, 1.0);
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The object name lets a label be found by name, and nowValue is what the panel's style sheet
// selects on. Plain text matters because project, branch and event texts come from the record:
// without it Qt could take one that looks like markup for rich text.
QLabel* value_label(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setProperty("nowValue", true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("nowCaption", true);
  return label;
}

// Empty parts are skipped together with their separator: {"", "main"} with "/" gives "main", not
// "/main".
std::string join(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

}  // namespace

Meter::Meter(QWidget* parent) : QWidget(parent) {
  setMinimumSize(60, 8);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Meter::set_parts(std::vector<Part> parts) {
  parts_ = std::move(parts);
  update();
}

// tick calls this every second; the early return spares a repaint when nothing changed.
void Meter::set_muted(bool muted) {
  if (muted_ == muted) return;
  muted_ = muted;
  update();
}

QSize Meter::sizeHint() const {
  return {160, 8};
}

// Paints the empty track first, then the parts from left to right. In a widget of 160 by 8 the
// track is 159 by 7 with round ends of radius 3.5, and a single part of 0.5 covers 79.5 pixels
// from x = 0.5.
void Meter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side, so that the smoothed edge is not cut off at the widget's border.
  const QRectF all = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = all.height() / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(BG_INPUT));
  p.drawRoundedRect(all, radius, radius);
  // The parts side by side, clipped to the rounded track.
  QPainterPath track;
  track.addRoundedRect(all, radius, radius);
  // The parts are plain rectangles; the clip gives the first and last one the track's round ends.
  p.setClipPath(track);
  double x = all.left();
  for (const Part& part : parts_) {
    const double w = std::clamp(part.share, 0.0, 1.0) * all.width();
    if (w <= 0) continue;
    p.setBrush(QColor(muted_ ? MUTED : part.colour));
    // Shares that add up to more than 1 are cut at the right end: 0.7 and 0.6 on 159 pixels take
    // 111.3 and then only the 47.7 left, not 95.4.
    p.drawRect(QRectF(x, all.top(), std::min(w, all.right() - x), all.height()));
    x += w;
    if (x >= all.right()) break;
  }
}

NowPanel::NowPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("nowPanel"));
  // A QWidget subclass does not paint the background and border of a style sheet by itself; this
  // attribute makes it do so.
  setAttribute(Qt::WA_StyledBackground, true);
  // The nowMuted rule must stay after the nowValue rule. A muted value label matches both, the
  // selectors weigh the same, and the later one wins the colour while the font size of the earlier
  // one still holds.
  setStyleSheet(QStringLiteral("QWidget#nowPanel { background: %1; border: 1px solid %2;"
                               " border-radius: 10px; }"
                               "QLabel[nowCaption=\"true\"] { color: %3; font-size: 11px; }"
                               "QLabel[nowValue=\"true\"] { color: %4; font-size: 12px; }"
                               "QLabel[nowMuted=\"true\"] { color: %3; }")
                    .arg(QLatin1String(BG_CARD), QLatin1String(BORDER), QLatin1String(MUTED),
                         QLatin1String(CREAM)));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(14, 10, 14, 10);
  root->setSpacing(4);

  auto* top = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("NOW"), this);
  title->setObjectName(QStringLiteral("sectionLabel"));
  status_word = value_label("now_status", this);
  as_of = value_label("now_as_of", this);
  as_of->setProperty("nowMuted", true);
  top->addWidget(title);
  top->addWidget(status_word);
  top->addStretch();
  top->addWidget(as_of);
  root->addLayout(top);

  // What Claude Code waits for comes first, one line per session, in the accent colour; hidden
  // while nothing waits.
  waits = value_label("now_waits", this);
  waits->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px; font-weight: 600;").arg(QLatin1String(TERRA)));
  waits->setWordWrap(true);
  waits->hide();
  root->addWidget(waits);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(4);
  session_bar = new Meter(this);
  session_bar->setObjectName(QStringLiteral("now_session_bar"));
  session_value = value_label("now_session_value", this);
  session_reset = value_label("now_session_reset", this);
  week_bar = new Meter(this);
  week_bar->setObjectName(QStringLiteral("now_week_bar"));
  week_value = value_label("now_week_value", this);
  week_reset = value_label("now_week_reset", this);
  grid->addWidget(caption(QStringLiteral("Session"), this), 0, 0);
  grid->addWidget(session_bar, 0, 1);
  grid->addWidget(session_value, 0, 2);
  grid->addWidget(session_reset, 0, 3);
  grid->addWidget(caption(QStringLiteral("Week"), this), 1, 0);
  grid->addWidget(week_bar, 1, 1);
  grid->addWidget(week_value, 1, 2);
  grid->addWidget(week_reset, 1, 3);
  // Only the column of the bars grows, so both bars start and end at the same x.
  grid->setColumnStretch(1, 1);
  root->addLayout(grid);

  auto* today_row = new QHBoxLayout();
  today = value_label("now_today", this);
  // Ignored drops the text's own width from the layout, so a long line is cut off instead of
  // widening the window. The other labels of open length below do the same.
  today->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  today_row->addWidget(caption(QStringLiteral("Today"), this));
  today_row->addWidget(today, 1);
  root->addLayout(today_row);

  auto* split_row = new QHBoxLayout();
  model_split = new Meter(this);
  model_split->setObjectName(QStringLiteral("now_model_split"));
  model_split->setFixedWidth(90);
  model_legend = value_label("now_models", this);
  model_legend->setProperty("nowMuted", true);
  copilot = value_label("now_copilot", this);
  credits_bar = new Meter(this);
  credits_bar->setObjectName(QStringLiteral("now_credits_bar"));
  credits_bar->setFixedWidth(70);
  split_row->addWidget(caption(QStringLiteral("Models"), this));
  split_row->addWidget(model_split);
  // The legend gives way to the Copilot figures when four families share the day.
  model_legend->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  split_row->addWidget(model_legend, 1);
  split_row->addWidget(caption(QStringLiteral("Copilot"), this));
  split_row->addWidget(copilot);
  split_row->addWidget(credits_bar);
  root->addLayout(split_row);

  auto* gh_row = new QHBoxLayout();
  github = value_label("now_github", this);
  ci = value_label("now_ci", this);
  ci->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  gh_row->addWidget(caption(QStringLiteral("GitHub"), this));
  gh_row->addWidget(github);
  gh_row->addSpacing(12);
  gh_row->addWidget(caption(QStringLiteral("CI"), this));
  gh_row->addWidget(ci, 1);
  root->addLayout(gh_row);

  auto* mood_row = new QHBoxLayout();
  mood = value_label("now_mood", this);
  events = value_label("now_events", this);
  events->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  mood_row->addWidget(caption(QStringLiteral("Mood"), this));
  mood_row->addWidget(mood);
  mood_row->addSpacing(12);
  mood_row->addWidget(events, 1);
  root->addLayout(mood_row);

  // One line for the pace, or for why the figures are stale: the panel keeps its height, so
  // the tabs below never jump.
  auto* note_row = new QHBoxLayout();
  pace = value_label("now_pace", this);
  pace->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  stale = value_label("now_stale", this);
  stale->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(AMBER)));
  stale->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  pace->setMinimumHeight(fontMetrics().height());
  stale->setMinimumHeight(fontMetrics().height());
  note_row->addWidget(pace, 1);
  note_row->addWidget(stale, 1);
  root->addLayout(note_row);

  // These placeholders stay until the first record, because tick returns early without one.
  session_value->setText(QStringLiteral("—"));
  week_value->setText(QStringLiteral("—"));
  as_of->setText(QStringLiteral("waiting for the first record…"));

  second_timer = new QTimer(this);
  second_timer->setInterval(1000);
  // Only the timer reads the clock here; show_record passes tick its caller's time.
  connect(second_timer, &QTimer::timeout, this, [this] { tick(now()); });
  second_timer->start();
}

// The record is stored first, since fill_static and tick both read it from sent_.
void NowPanel::show_record(const SentRecord& sent, double now_s) {
  sent_ = sent;
  const Record& r = sent.record;
  // A copy of old figures is no reading: the pace follows what the probe really saw.
  if (sent.usage == UsageFigures::LIVE) {
    // A reading enters the pace history only when its window has a reset instant; a missing
    // percent then counts as 0.
    if (auto at = reset_instant(sent.sent_at, r.session_reset_minutes)) {
      session_pace_.add(sent.sent_at, *at, static_cast<double>(r.session_percent.value_or(0)));
    }
    if (auto at = reset_instant(sent.sent_at, r.weekly_reset_minutes)) {
      week_pace_.add(sent.sent_at, *at, static_cast<double>(r.weekly_percent.value_or(0)));
    }
  }
  fill_static();
  tick(now_s);
}

// Writes the texts and bars that do not change until the next record. It reads sent_ without a
// check, so it may run only after show_record has set it.
void NowPanel::fill_static() {
  const Record& r = sent_->record;
  const long long s = r.session_percent.value_or(0);
  const long long w = r.weekly_percent.value_or(0);
  session_bar->set_parts({{share_of(s), band_colour(s)}});
  week_bar->set_parts({{share_of(w), band_colour(w)}});
  session_value->setText(q(std::to_string(s) + " %"));
  week_value->setText(q(std::to_string(w) + " %"));
  status_word->setText(q(r.session_status.value_or("")));

  // The day's cost decides for the whole row and for the model split: without it the other figures
  // from the logs are not shown, even if the record has them. With it, each missing figure is just
  // left out of the line.
  if (r.cost_today) {
    std::vector<std::string> parts{dollars_text(*r.cost_today)};
    if (r.tokens_today) parts.push_back(tokens_text(*r.tokens_today));
    if (r.cost_week) parts.push_back("7 days " + dollars_text(*r.cost_week));
    if (r.cache_hit_percent)
      parts.push_back("cache " + std::to_string(*r.cache_hit_percent) + " %");
    if (r.sessions_today) {
      parts.push_back(std::to_string(*r.sessions_today) +
                      (*r.sessions_today == 1 ? " conversation" : " conversations"));
    }
    if (r.project && !r.project->empty()) parts.push_back(*r.project);
    today->setText(q(join(parts, " · ")));
    // Families with no share are left out of both bar and legend: opus 70 and haiku 30 give two
    // parts and "opus 70% haiku 30%".
    std::vector<Meter::Part> split;
    std::vector<std::string> legend;
    for (const Family& f : FAMILIES) {
      const long long share = (r.*f.share).value_or(0);
      if (share <= 0) continue;
      split.push_back({share_of(share), f.colour});
      legend.push_back(std::string(f.name) + " " + std::to_string(share) + "%");
    }
    model_split->set_parts(std::move(split));
    model_split->show();
    model_legend->setText(q(join(legend, " ")));
    // The legend may be cut off in its row, so the tooltip holds the full text.
    model_legend->setToolTip(model_legend->text());
  } else {
    today->setText(QStringLiteral("no numbers from the logs"));
    model_split->hide();
    model_legend->clear();
  }

  if (r.github_present.value_or(false)) {
    github->setText(q(github_counts_text(r.issues.value_or(0), r.prs.value_or(0))));
  } else {
    github->setText(QStringLiteral("off"));
  }
  if (r.ci_present.value_or(false)) {
    // Repository and branch are joined first, so that they read as one item: status "success",
    // "app" and "main" without a workflow give "success · app/main".
    std::string where = join({r.ci_repo.value_or(""), r.ci_branch.value_or("")}, "/");
    ci->setText(q(join({r.ci_status.value_or("none"), where, r.ci_workflow.value_or("")}, " · ")));
  } else {
    ci->setText(QStringLiteral("off"));
  }
  if (r.copilot_present.value_or(false)) {
    std::vector<std::string> parts;
    if (r.copilot_seat) parts.push_back(*r.copilot_seat);
    if (r.credits_present.value_or(false)) {
      parts.push_back(std::to_string(r.credits_used.value_or(0)) + "/" +
                      std::to_string(r.credits_pool.value_or(0)) + " credits");
    }
    copilot->setText(q(join(parts, " · ")));
  } else {
    copilot->setText(QStringLiteral("off"));
  }
  if (r.credits_present.value_or(false)) {
    const double percent = r.credits_percent.value_or(0);
    // The share keeps its fraction and is not limited here, because paintEvent clamps each part.
    // The colour goes by the percent cut to a whole number, so 79.9 counts as 79.
    credits_bar->set_parts({{percent / 100.0, band_colour(static_cast<long long>(percent))}});
    credits_bar->show();
  } else {
    credits_bar->hide();
  }

  mood->setText(q(r.mood.value_or("")));
  events->setText(q(join(r.events.value_or(std::vector<std::string>{}), "  ·  ")));
}

// Everything is worked out afresh from sent_ and the given time, nothing is counted down in place,
// so a late or skipped tick leaves no error behind.
void NowPanel::tick(double now_s) {
  if (!sent_) return;
  const Record& r = sent_->record;
  const bool live_usage = sent_->usage == UsageFigures::LIVE;
  if (live_usage) {
    session_reset->setText(
        q(resets_in_text(reset_instant(sent_->sent_at, r.session_reset_minutes), now_s)));
    week_reset->setText(
        q(resets_in_text(reset_instant(sent_->sent_at, r.weekly_reset_minutes), now_s)));
  } else {
    // A copy's countdowns are those of the poll that stored it: nothing to count from.
    session_reset->setText(QStringLiteral("reset time unknown"));
    week_reset->setText(QStringLiteral("reset time unknown"));
  }
  // Each forecast may be absent. The week can have two texts, joined by "; ", and gets its "Week"
  // prefix only if at least one of them exists.
  std::vector<std::string> pace_parts;
  if (live_usage) {
    if (auto f = pace_forecast(session_pace_, now_s)) pace_parts.push_back("Session " + *f);
    std::vector<std::string> week;
    if (auto f = pace_forecast(week_pace_, now_s)) week.push_back(*f);
    if (auto share = pace_share(week_pace_, now_s)) week.push_back(*share);
    if (!week.empty()) pace_parts.push_back("Week " + join(week, "; "));
  }
  pace->setText(q(join(pace_parts, "   ")));

  const std::vector<std::string> waiting = hook_wait_lines(sent_->waits, now_s);
  waits->setText(q(join(waiting, "\n")));
  waits->setVisible(!waiting.empty());

  as_of->setText(q("as of " + local_clock_text(static_cast<std::time_t>(sent_->sent_at)) + " · " +
                   age_text(now_s - sent_->sent_at)));
  const std::vector<std::string> why = stale_reasons(*sent_, now_s);
  // With an interval of 300 seconds and a factor of 2, the record goes stale once it is more than
  // 600 seconds old. An interval of 0 or less never makes it stale.
  const bool all_stale =
      sent_->interval > 0 && now_s - sent_->sent_at > STALE_AFTER_INTERVALS * sent_->interval;
  // An old record also mutes the usage figures, while copied usage figures leave today, GitHub, CI
  // and the rest bright.
  mute(!live_usage || all_stale, all_stale);
  stale->setText(q(why.empty() ? "" : "Stale: " + join(why, "; ")));
  // Pace and reasons share one row, and exactly one of the two is visible.
  pace->setVisible(why.empty());
  stale->setVisible(!why.empty());
}

// Gives nothing before the first record or while the usage figures are a copy, even if the history
// would still yield a forecast.
std::optional<std::string> NowPanel::session_pace(double now_s) const {
  if (!sent_ || sent_->usage != UsageFigures::LIVE) return std::nullopt;
  return pace_forecast(session_pace_, now_s);
}

void NowPanel::mute(bool usage_stale, bool all_stale) {
  auto set = [](QLabel* label, bool muted) {
    // A property never set reads as false, so a fresh label counts as not muted. The check also
    // spares restyling the labels every second.
    if (label->property("nowMuted").toBool() == muted) return;
    label->setProperty("nowMuted", muted);
    // Qt does not look at property selectors again when the property changes; taking the style off
    // and putting it back makes it do so.
    label->style()->unpolish(label);
    label->style()->polish(label);
  };
  // as_of and model_legend are in neither list: the constructor mutes them for good.
  for (QLabel* l : {session_value, session_reset, week_value, week_reset, status_word})
    set(l, usage_stale);
  for (QLabel* l : {today, github, ci, copilot, mood, events}) set(l, all_stale);
  session_bar->set_muted(usage_stale);
  week_bar->set_muted(usage_stale);
  model_split->set_muted(all_stale);
  credits_bar->set_muted(all_stale);
}

}  // namespace tolvo
