#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/hook_event.h"
#include "core/hook_waits.h"
#include "core/json.h"
#include "core/record.h"
#include "core/source_cache.h"
#include "logscan/claude_logs.h"
#include "record/focus.h"
#include "record/mood.h"
#include "record/payload.h"
#include "record/source_caches.h"
#include "settings/settings_table.h"
#include "sources/claude/credentials.h"
#include "sources/claude/remote_claude_logs.h"
#include "sources/claude/usage.h"

namespace tolvo {

// What another thread may ask of a record assembler: the settings window saves on the UI
// thread while the worker builds records. Shared by both; every member is thread-safe.
class AssemblerHandle {
 public:
  // After a settings save: every source cache fetches anew on its next read.
  void force_refresh();

  // The group the assembler's source caches belong to.
  SourceCacheGroup& caches() { return caches_; }

 private:
  SourceCacheGroup caches_;
};

// Builds one live record per poll and owns everything a record carries over to the next: the
// change signature, the mood, event and focus baselines, the probe's last good figures, the
// last token seen, the source caches, the local log scan and the remote hosts' totals. Used by one
// thread at a time; other threads reach it only through its handle.
class RecordAssembler {
 public:
  // What a record asks of its sources.
  enum class Sources {
    ASK,        // every source as its rules say: the probe, the logs, GitHub through its caches
    LAST_READ,  // none: the figures the latest record that asked them read (countdowns moved
                // on), for a record that only shows what Claude Code waits for; ASK when that
                // record got none (the first, or a failed one)
  };

  // `api_token` is the start-up token, the fallback of the per-poll token read.
  explicit RecordAssembler(std::optional<std::string> api_token,
                           std::shared_ptr<AssemblerHandle> handle = nullptr);
  RecordAssembler(const RecordAssembler&) = delete;
  RecordAssembler& operator=(const RecordAssembler&) = delete;

  // One live device record. Reads the settings once and hands each source its inputs. Throws
  // when a step without its own failure guard fails: a failed probe request as ApiError (an
  // HttpError), a stop of the program during the scan of the logs as LogScanStopped (a
  // Stopped), and whatever the GitHub-side steps let escape.
  PollRecord build_payload(Sources sources = Sources::ASK);

  // Whether a record can be made with Sources::LAST_READ without asking: the latest record that
  // asked the sources got their figures.
  bool has_sources_read() const { return sources_read_.has_value(); }

  // Events from Claude Code's hooks, taken at the clock's time (platform_base/clock.h); true
  // when what waits for the user changed, waits that are over included. The records that follow
  // start their strip with it and carry the list.
  bool take_hook_events(const std::vector<HookEvent>& events);

  // The settings as the latest build_payload read them (token in clear); the defaults before
  // the first.
  const Settings& settings() const { return settings_; }

  const std::shared_ptr<AssemblerHandle>& handle() const { return handle_; }

 private:
  // The members the sources gave the latest record that asked them, and what came with them.
  struct SourcesRead {
    Record fields;
    Json ci_runs;
    UsageFigures usage = UsageFigures::LIVE;
    double at = 0;  // when the probe answered
  };
  Record ask_sources(const Settings& cfg, Json& ci_runs, UsageFigures& usage);
  Record sources_read_again() const;

  const std::optional<std::string> api_token_;
  const std::shared_ptr<AssemblerHandle> handle_;
  Settings settings_;

  std::optional<ChangeSignature> last_change_sig_;
  MoodState mood_;
  FocusState focus_;
  std::optional<RateLimits> last_usage_cache_;
  TokenReader token_reader_;
  SourceCaches caches_;
  LogScanner today_scanner_;
  remote_claude_logs::TotalsCache remote_totals_;
  std::optional<SourcesRead> sources_read_;
  HookWaits hook_waits_;
};

}  // namespace tolvo
