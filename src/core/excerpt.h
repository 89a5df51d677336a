#pragma once

// Text from outside (a peer's error body, a remote host's stderr, a device's reply, a value that
// could not be read) as it may appear in a log line, which the window shows too: one line of
// bounded length that no terminal or widget takes for a command.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo {

// Characters of outside text a log line quotes at most.
inline constexpr std::size_t EXCERPT_CHARS = 200;
// Characters of a path (from the environment, the command line, the system) a log line quotes
// at most: more than other texts, since the end of a path names the file.
inline constexpr std::size_t PATH_EXCERPT_CHARS = 1024;

// The first `max_chars` characters of `text`, followed by "…" when there were more. Control
// characters (U+0000–U+001F, U+007F–U+009F, line breaks and ESC included) are written as \xNN
// and ill-formed UTF-8 as U+FFFD. Only the quoted part of `text` is read, so
// the cost does not grow with the text. With `keep_line_breaks`, LF and CR LF pass unchanged
// (for a peer's reply whose lines are logged as one entry).
std::string excerpt(std::string_view text, std::size_t max_chars = EXCERPT_CHARS,
                    bool keep_line_breaks = false);

}  // namespace tolvo
