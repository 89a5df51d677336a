#pragma once

// Helpers shared by the fuzz programs: a private scratch home, quiet standard output, and the
// check that turns a broken invariant into a crash libFuzzer records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::fuzz {

// A folder of this process, created once (HOME and XDG_CONFIG_HOME point into it, so no
// reader ever touches the real user's files) and removed at exit.
const std::string& scratch_dir();

// Puts an in-memory credential store in place of the system's (no D-Bus from the fuzz loop).
void use_memory_credential_store();

// Sends the daemon's log lines (standard output) to /dev/null; libFuzzer reports on stderr.
void quiet_stdout();

// Replaces the whole file with `bytes`.
void write_bytes(const std::string& path, std::string_view bytes);

// Aborts with the message when `ok` is false.
void check(bool ok, const std::string& what);

// The fuzzer's bytes as a string.
inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace tolvo::fuzz
