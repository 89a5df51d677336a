#pragma once

// The byte scans over log lines: what can be told about a line without parsing it.

#include <cstddef>

namespace tolvo::claude_logs_internal {

// Tests: make find_line_end and valid_line_escapes use their portable versions (0), the AVX2
// ones (1), or the fastest this processor runs (-1). Returns false, changing
// nothing, when the processor lacks that level.
bool use_byte_scans_for_testing(int level);

// The end of the line that starts at p[from]: the offset of the first '\n' or '\r' at or after
// `from`, or n when the line is not complete. `hint` becomes the offset of the first place in the
// line where "assistant" or a \u escape might start (a cheap superset), or stays npos: a line
// without one cannot be an assistant line. p must be readable up to p[n + 63].
std::size_t find_line_end(const char* p, std::size_t from, std::size_t n, std::size_t& hint);

// Checks every backslash escape of a JSON text as Python's json module does (\" \\ \/ \b \f \n
// \r \t and \u with four hex digits); `saw_u` tells whether any \u escape occurs. p must be
// readable up to p[n + 63].
bool valid_line_escapes(const char* p, std::size_t n, bool& saw_u);

// True when a line may be an assistant line: it holds the quoted word "assistant", or a \u00
// escape that could spell a letter of "type" or "assistant". A line without either cannot
// decode to {"type": "assistant", …}, so it is dropped without parsing.
bool may_be_assistant(const char* data, std::size_t len);

// Whether any of the sixteen positions from `p` starts a candidate: a quote followed by 'a'
// with a quote ten bytes on, or a backslash followed by 'u'. Reads 26 bytes. In standard C++,
// for every compiler; GCC and Clang scan with their vector extension instead, which the tests
// hold against this.
bool block_may_hold_candidate_standard(const char* p);

}  // namespace tolvo::claude_logs_internal
