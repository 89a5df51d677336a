#pragma once

// A poll source for link tests: records from a function, the interval and the rename commit
// from the settings file, as the worker's sources have them.

#include <functional>
#include <utility>

#include "link/driver.h"
#include "settings/config.h"
#include "settings/settings_table.h"

namespace tolvo::testing {

class FakeSource : public PollSource {
 public:
  explicit FakeSource(std::function<PollRecord()> make) : make_(std::move(make)) {}
  PollRecord next() override { return make_(); }
  long long interval() override { return poll_wait_seconds(load_settings_stored()); }
  void delivered(const PollRecord& record) override { _commit_pending_rename(record.name); }

 private:
  std::function<PollRecord()> make_;
};

}  // namespace tolvo::testing
