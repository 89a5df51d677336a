#pragma once
// Standard input as Claude Code hands a hook its JSON: the writer may never close it, so the
// read is bounded in bytes and in time. One file per system (hook_input_posix.cpp,
// hook_input_win.cpp).

#include <cstddef>
#include <string>

namespace tolvo {

// How long a hook waits for its input to end: Claude Code writes a few hundred bytes at once
// and closes; a writer that keeps the stream open past this gets what it wrote by then.
inline constexpr double HOOK_INPUT_WAIT_S = 1.0;

// What standard input gives until it ends or `wait_s` seconds have passed, at most `max_bytes`
// bytes (the read stops there: a caller that passes its own bound + 1 sees the excess). Empty
// when there is no standard input at all.
std::string read_standard_input(std::size_t max_bytes, double wait_s);

}  // namespace tolvo
