/*
 * Turns each record handed to observe into desktop notices and keeps what was already told in a
 * JSON state file. The first unmuted record loads that file; each one then passes through the
 * rules, which update the memory, and the memory is saved before anything is sent. The mute flag
 * is shared by all notifiers in the process.
 */
#include "shell/notifier.h"

#include <QString>
#include <QSystemTrayIcon>
#include <atomic>
#include <exception>
#include <filesystem>

#include "core/json_input.h"
#include "core/log.h"
#include "platform_base/small_file.h"
#include "platform_base/paths.h"
#include "platform_base/state_folder.h"
#include "settings/config.h"

namespace tolvo {
namespace {

constexpr int TRAY_MESSAGE_MS = 10'000;
constexpr const char* TMP_SUFFIX = ".tolvo-tmp";

std::atomic<bool> g_notices_muted{false};

}  // namespace

void set_desktop_notices_muted(bool muted) {
  g_notices_muted = muted;
}

void TrayNoticeSender::send(const Notice& notice) {
  QSystemTrayIcon* tray = tray_ ? tray_() : nullptr;
  if (!tray || !tray->isVisible()) return;
  tray->showMessage(QString::fromStdString(notice.summary), QString::fromStdString(notice.body),
                    QSystemTrayIcon::Information, TRAY_MESSAGE_MS);
}

std::string notice_state_path() {
  return path_to_utf8(path_from_utf8(state_folder()) / "notices.json");
}

Notifier::Notifier(std::shared_ptr<NoticeSender> sender, std::string state_path)
    : sender_(std::move(sender)), state_path_(std::move(state_path)) {}

// The memory is updated and saved before the settings switch is looked at, so notices that fell
// due while switched off count as told and are dropped.
void Notifier::observe(const SentRecord& sent) {
  if (g_notices_muted) return;
  load();
  const Settings settings = load_settings_stored();
  std::vector<Notice> due = hook_notices_due(hook_told_, sent.waits, sent.sent_at);
  for (Notice& notice : notices_due(memory_, sent.record, sent.sent_at, settings.notice_thresholds))
    due.push_back(std::move(notice));
  save();
  if (!settings.notifications || !sender_) return;
  for (const Notice& notice : due) sender_->send(notice);
}

// A file that is missing, too large, unreadable or not a memory leaves nothing remembered.
void Notifier::load() {
  if (loaded_) return;
  // Set before the read, so a failed read is not tried again for each record.
  loaded_ = true;
  const SmallFileRead read = read_small_file(state_path_, MAX_NOTICE_STATE_BYTES);
  if (read.status != SmallFileRead::Status::OK) return;
  try {
    memory_ = notice_memory_from_json(parse_json(read.data));
    saved_text_ = read.data;
  } catch (const std::exception&) {
    memory_ = {};
  }
}

void Notifier::save() {
  const std::string text = notice_memory_json(memory_).dump();
  // An unchanged memory costs no write. After a failed write saved_text_ keeps its old value, so
  // the next record tries again.
  if (text == saved_text_) return;
  try {
    create_private_folders(path_to_utf8(path_from_utf8(state_path_).parent_path()));
    write_file_atomically(state_path_, text, 0600, TMP_SUFFIX);
    saved_text_ = text;
    save_failure_.clear();
  } catch (const std::exception& e) {
    // Told once: the next notices may then repeat after a restart, nothing worse.
    if (save_failure_ != e.what()) log(std::string("Notices: state not saved — ") + e.what());
    save_failure_ = e.what();
  }
}

}  // namespace tolvo
