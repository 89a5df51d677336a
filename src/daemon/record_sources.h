#pragma once

// The two record sources the worker hands the poll loop (link/driver.h). Each reads the
// settings once per poll, for the record: the wait after it and the rename commit take them from
// there instead of opening the file again.

#include <memory>
#include <optional>
#include <string>

#include "core/record.h"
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

// Live records from the record assembler.
class AssemblerSource : public PollSource {
 public:
  AssemblerSource(std::optional<std::string> api_token, std::shared_ptr<AssemblerHandle> handle);
  PollRecord next() override;
  void delivered(const PollRecord& record) override;

 private:
  RecordAssembler assembler_;
};

}  // namespace tolvo
