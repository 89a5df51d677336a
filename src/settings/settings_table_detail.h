#pragma once

// What the settings file's reader in this folder needs of the table beyond its typed values.
// Included by src/settings/ and its tests only.

#include "core/json.h"
#include "settings/settings_table.h"

namespace tolvo::detail {

// Whether `value`, stored under the key of `row`, is kept as it is in the record the file is
// read into (the record the device-name operations rewrite). A null is kept there for text and
// flags, and turns into the default only in the typed value.
bool fits_row(const SettingRow& row, const Json& value);

}  // namespace tolvo::detail
