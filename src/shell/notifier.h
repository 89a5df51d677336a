#pragma once

// Desktop notices from the records the device is sent: the window's drain timer hands the
// notifier each new record, the rules (core/notices.h) say what is due, a sender shows it: what
// the record's figures tell, and each Claude Code session that starts waiting for the user. What
// the figures told is kept in a small state file, so that a restart does not tell it again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/notices.h"
#include "core/sent_record.h"

class QSystemTrayIcon;

namespace tolvo {

// Where a notice goes.
class NoticeSender {
 public:
  virtual ~NoticeSender() = default;
  virtual void send(const Notice& notice) = 0;
};

// The tray icon's own message; nothing while there is no tray icon (a desktop without a tray).
class TrayNoticeSender : public NoticeSender {
 public:
  explicit TrayNoticeSender(std::function<QSystemTrayIcon*()> tray) : tray_(std::move(tray)) {}
  void send(const Notice& notice) override;

 private:
  std::function<QSystemTrayIcon*()> tray_;
};

// This system's sender. Linux: the desktop's notification service (org.freedesktop.Notifications
// over D-Bus) whenever the session bus has it, else `fallback`, which also takes a notice the
// service refused. Elsewhere: `fallback`. One file per system (notice_sender_linux.cpp, …).
std::shared_ptr<NoticeSender> make_notice_sender(std::shared_ptr<NoticeSender> fallback);

// The notices' state file: notices.json in the state folder (platform_base/state_folder.h).
std::string notice_state_path();

// The notice state file is a few hundred bytes; anything far larger is not ours.
inline constexpr std::size_t MAX_NOTICE_STATE_BYTES = 64 * 1024;

// Demo records are random: they tell the user nothing, and would overwrite what the notices
// remember of real ones. Muted, every notifier passes records over: nothing is sent, nothing is
// remembered. Set once at start-up (daemon/daemon.cpp, for --demo); any thread.
void set_desktop_notices_muted(bool muted);

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<NoticeSender> sender,
                    std::string state_path = notice_state_path());

  // Sends what is due for one record (the window's drain timer hands it each new one), by the settings of the moment (on or off, thresholds),
  // and keeps the memory (not while muted). Switched off, it still keeps up with the records, so
  // that switching on later does not tell old news.
  void observe(const SentRecord& sent);

 private:
  void load();
  void save();

  std::shared_ptr<NoticeSender> sender_;
  std::string state_path_;
  bool loaded_ = false;
  NoticeMemory memory_;
  HookNoticeMemory hook_told_;  // not saved (core/notices.h says why)
  std::string saved_text_;      // what the state file holds, as far as this program knows
  std::string save_failure_;    // the last failure to save, reported once
};

}  // namespace tolvo
