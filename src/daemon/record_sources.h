#pragma once

// The two record sources the worker hands the poll loop (link/driver.h). Each reads the
// settings once per poll, for the record: the wait after it and the rename commit take them from
// there instead of opening the file again.

#include <memory>
#include <optional>
#include <string>

#include "core/record.h"
#include "hooks/hook_spool.h"
#include "link/driver.h"
#include "record/assembler.h"
#include "record/mood.h"
#include "settings/settings_table.h"

namespace tolvo {

// --demo: a randomised demo record per poll.
class DemoSource : public PollSource {
 public:
  PollRecord next() override;
  void delivered(const PollRecord& record) override;

 private:
  MoodState mood_;
  Settings settings_;  // as this poll's record read them (token in its stored form)
};

// Live records from the record assembler, and what Claude Code's hooks leave in the spool folder
// `hook_spool` (hooks/hook_spool.h): taken at every tick of the wait and before every record, so
// a session that starts or stops waiting for the user reaches the device within a tick. A record
// made for that alone asks no service: it carries the figures of the last poll, which keeps its
// time (the wait after it runs to when the next poll is due).
class AssemblerSource : public PollSource {
 public:
  AssemblerSource(std::optional<std::string> api_token, std::shared_ptr<AssemblerHandle> handle,
                  std::string hook_spool = hook_spool_folder());
  PollRecord next() override;
  void delivered(const PollRecord& record) override;
  bool tick() override;

 private:
  bool take_hook_events();

  RecordAssembler assembler_;
  const std::string hook_spool_;
  bool hook_news_ = false;               // the wait ended on what waits
  std::optional<double> last_asked_at_;  // when the latest record that asked the sources began
};

}  // namespace tolvo
