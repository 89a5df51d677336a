#pragma once

#include <optional>
#include <string>

#include "core/record.h"

namespace tolvo {

// The values whose change wakes a power-saving device, as one record has them. Countdowns, the
// event strip, the mood, the model split and the settings are left out on purpose: they move
// on their own. An absent value is unequal to every present one.
struct ChangeSignature {
  std::optional<long long> session_percent;
  std::optional<long long> weekly_percent;
  std::optional<long long> issues;
  std::optional<long long> prs;
  std::optional<std::string> copilot_seat;
  std::optional<long long> credits_used;
  std::optional<std::string> ci_status;
  std::optional<long long> ci_failing;
  std::optional<long long> ci_waiting;
  std::optional<long long> tokens_today;
  std::optional<double> cost_today;
  bool operator==(const ChangeSignature&) const = default;
};

}  // namespace tolvo
