#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "settings/settings_table.h"

namespace tolvo {

// The apps value: the enabled screens in APP_REGISTRY order, joined by "," ("" when none).
std::string _apps_csv(const Settings& cfg);

// The values of the compared keys of one record; an absent key is nullopt, unequal to every
// present value.
using ChangeSignature = std::vector<std::optional<Json>>;

// The chg value: true for the first record (no `last_change_sig` yet) and whenever one of the
// compared values changed since the previous record; stores the new signature.
bool _changed_since_last(std::optional<ChangeSignature>& last_change_sig, const Record& fields);

// An outside text as a record carries it: at most `max_chars` characters, and fewer when their
// escaped form would take more than 6 bytes a character (characters beyond U+FFFF take 12), so
// the keys that are never shed stay within the size budget.
std::string _shown_text(std::string_view text, std::size_t max_chars);

// The record text within the size budget where the shedding steps allow; sheds from `fields`.
std::string _fit_payload(Record& fields);

}  // namespace tolvo
