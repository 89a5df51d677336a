#pragma once

#include <optional>
#include <string>

#include "core/record.h"

namespace tolvo {

// What the mood and event rule carries from one record to the next. A fresh value is the
// state of a fresh process.
struct MoodState {
  // Counts seen on the previous record with GitHub data; unset after a record without it, so
  // the first record after a gap only sets them and never reports a rise.
  struct CountBaselines {
    std::optional<long long> issues;
    std::optional<long long> prs;
  };
  // When each count last rose; 0 means long ago. Never cleared, so a rise stays news for its
  // whole window even across a record without GitHub data.
  struct RiseTimes {
    double pr = 0.0;
    double issue = 0.0;
  };
  CountBaselines events_prev;
  RiseTimes events_new_seen_at;
};

// One randomised demo record; its mood and strip follow the same rule, carried in `state` from
// one demo record to the next. demo_payload is its text (without the line feed), in the demo
// record's own order.
Record demo_record(MoodState& state);
std::string demo_payload(MoodState& state);

}  // namespace tolvo
