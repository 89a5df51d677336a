#pragma once

// A poll source for link tests: records from a function, the settings from the file, as the
// worker's sources read them.

#include <functional>
#include <utility>

#include "daemon/worker.h"
#include "settings/config.h"

namespace tolvo::testing {

class FakeSource : public PollSource {
 public:
  explicit FakeSource(std::function<PollRecord()> make) : make_(std::move(make)) {}
  PollRecord next() override { return make_(); }
  Settings settings() override { return load_settings_stored(); }

 private:
  std::function<PollRecord()> make_;
};

}  // namespace tolvo::testing
