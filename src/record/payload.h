#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace tolvo {

// The apps value: the enabled screens in APP_REGISTRY order, joined by "," ("" when none).
std::string _apps_csv(const Json& cfg);

// The values of the compared keys of one record; an absent key is nullopt, unequal to every
// present value.
using ChangeSignature = std::vector<std::optional<Json>>;

// The chg value: true for the first record (no `last_change_sig` yet) and whenever one of the
// compared values changed since the previous record; stores the new signature.
bool _changed_since_last(std::optional<ChangeSignature>& last_change_sig, const Record& fields);

// The record text within the size budget where the shedding steps allow; sheds from `fields`.
std::string _fit_payload(Record& fields);

}  // namespace tolvo
