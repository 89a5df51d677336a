#pragma once

// The "Now" panel at the top of the main window: the latest record sent, readable at a glance.
// The Claude Code sessions that wait for the user first, then bars for the two rate-limit windows
// with live countdowns, today's numbers, GitHub, CI and Copilot, the mood and event strip, and
// how old it all is. Figures that are no longer live
// (no newer record for two poll intervals, or rate limits handed out again after a refused or
// failed probe) are muted and say why.

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "core/pace.h"
#include "core/sent_record.h"

class QLabel;
class QTimer;

namespace tolvo {

// A thin horizontal bar of coloured parts, each a share of its width (0..1).
class Meter : public QWidget {
 public:
  struct Part {
    double share = 0;
    const char* colour = nullptr;
  };
  explicit Meter(QWidget* parent = nullptr);
  void set_parts(std::vector<Part> parts);
  void set_muted(bool muted);
  const std::vector<Part>& parts() const { return parts_; }
  bool muted() const { return muted_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<Part> parts_;
  bool muted_ = false;
};

class NowPanel : public QWidget {
  Q_OBJECT

 public:
  explicit NowPanel(QWidget* parent = nullptr);

  // A record newer than the one shown; `now` is when the window took it.
  void show_record(const SentRecord& sent, double now);
  // Counts the countdowns and the age on to `now` and settles what is stale.
  void tick(double now);

  const std::optional<SentRecord>& shown() const { return sent_; }
  // The session's pace text for the tray, when there is one.
  std::optional<std::string> session_pace(double now) const;

 private:
  void fill_static();
  void mute(bool usage_stale, bool all_stale);

  std::optional<SentRecord> sent_;
  PaceHistory session_pace_{SESSION_WINDOW_SECONDS};
  PaceHistory week_pace_{WEEK_WINDOW_SECONDS};

  QLabel* status_word = nullptr;
  QLabel* waits = nullptr;
  QLabel* as_of = nullptr;
  Meter* session_bar = nullptr;
  QLabel* session_value = nullptr;
  QLabel* session_reset = nullptr;
  Meter* week_bar = nullptr;
  QLabel* week_value = nullptr;
  QLabel* week_reset = nullptr;
  QLabel* pace = nullptr;
  QLabel* today = nullptr;
  Meter* model_split = nullptr;
  QLabel* model_legend = nullptr;
  QLabel* github = nullptr;
  QLabel* ci = nullptr;
  QLabel* copilot = nullptr;
  Meter* credits_bar = nullptr;
  QLabel* mood = nullptr;
  QLabel* events = nullptr;
  QLabel* stale = nullptr;
  QTimer* second_timer = nullptr;
};

}  // namespace tolvo
