#pragma once

// A poll source for link tests: records from a function, the interval read from the settings
// file for each record, and a rename commit after every delivery.

#include <functional>
#include <utility>

#include "link/driver.h"
#include "settings/config.h"
#include "settings/settings_table.h"

namespace tolvo::testing {

class FakeSource : public PollSource {
 public:
  explicit FakeSource(std::function<PollRecord()> make) : make_(std::move(make)) {}
  PollRecord next() override {
    set_interval(poll_wait_seconds(load_settings_stored()));
    return make_();
  }
  void delivered(const PollRecord& record) override { _commit_pending_rename(record.name); }

 private:
  std::function<PollRecord()> make_;
};

}  // namespace tolvo::testing
