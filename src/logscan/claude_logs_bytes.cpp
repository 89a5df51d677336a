// Reading log lines byte by byte: finding line ends and the places where "assistant" might
// start in one pass, checking the escapes of a whole line, and telling whether a line may be an
// assistant line at all. These passes touch every byte of the logs, so each has a portable
// version and, on x86-64, an AVX2 one picked at run time for the processor at hand.

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVO_HAVE_AVX2_SCAN 1
#endif

#include "logscan/claude_logs_bytes.h"

namespace tolvo::claude_logs_internal {

namespace {

// 0x80 in each byte of `w` that equals `c`, 0 in the others: exact for every byte value, as no
// carry crosses from one byte into the next.
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
  return ~(((x & LOW7) + LOW7) | x | LOW7);
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

// Eight positions per 64-bit word, in two words.
bool block_may_hold_candidate_standard(const char* p) {
  std::uint64_t hits = 0;
  for (int half = 0; half < 16; half += 8) {
    const std::uint64_t b0 = load8(p + half), b1 = load8(p + half + 1), b10 = load8(p + half + 10);
    hits |= (bytes_equal(b0, '"') & bytes_equal(b1, 'a') & bytes_equal(b10, '"')) |
            (bytes_equal(b0, '\\') & bytes_equal(b1, 'u'));
  }
  return hits != 0;
}

namespace {

bool match_at(const char* p, std::size_t n, std::size_t k) {
  if (p[k] == '"') return k + 11 <= n && std::memcmp(p + k, "\"assistant\"", 11) == 0;
  // \u0060 … \u007f: the escapes that can spell a lower-case letter.
  return p[k] == '\\' && k + 6 <= n && p[k + 1] == 'u' && p[k + 2] == '0' && p[k + 3] == '0' &&
         (p[k + 4] == '6' || p[k + 4] == '7');
}

#if defined(__GNUC__)  // GCC and Clang: their vector extension, sixteen bytes a step
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool block_may_hold_candidate(const char* p) {
  const Bytes16 b0 = load16(p), b1 = load16(p + 1), b10 = load16(p + 10);
  const auto hits = ((b0 == '"') & (b1 == 'a') & (b10 == '"')) | ((b0 == '\\') & (b1 == 'u'));
  std::uint64_t lo, hi;
  std::memcpy(&lo, &hits, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&hits) + 8, 8);
  return (lo | hi) != 0;
}
#else
inline bool block_may_hold_candidate(const char* p) {
  return block_may_hold_candidate_standard(p);
}
#endif

std::size_t first_candidate(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 + 10 <= n; i += 16) {
    if (!block_may_hold_candidate(p + i)) continue;
    for (std::size_t k = i; k < i + 16; ++k)
      if (p[k] == '"' || p[k] == '\\') return k;
  }
  for (; i < n; ++i)
    if (p[i] == '"' || p[i] == '\\') return i;
  return std::string_view::npos;
}

std::size_t find_line_end_portable(const char* p, std::size_t from, std::size_t n,
                                   std::size_t& hint) {
  const char* start = p + from;
  const char* nl = static_cast<const char*>(std::memchr(start, '\n', n - from));
  const std::size_t span = nl ? static_cast<std::size_t>(nl - start) : n - from;
  const char* cr = static_cast<const char*>(std::memchr(start, '\r', span));
  const std::size_t end = cr ? static_cast<std::size_t>(cr - p) : from + span;
  if (hint == std::string_view::npos) {
    const std::size_t h = first_candidate(start, end - from);
    if (h != std::string_view::npos) hint = from + h;
  }
  return end;
}

#ifdef TOLVO_HAVE_AVX2_SCAN
// The two AVX2 loops start on a 64-byte boundary: where the code before them left the line
// splitter 16 bytes past one, a scan on one thread ran 10-15 % slower (the same instructions).
__attribute__((target("avx2,bmi"), aligned(64))) std::size_t find_line_end_avx2(const char* p,
                                                                                std::size_t from,
                                                                                std::size_t n,
                                                                                std::size_t& hint) {
  const __m256i nl = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
  const __m256i quote = _mm256_set1_epi8('"'), a = _mm256_set1_epi8('a');
  const __m256i backslash = _mm256_set1_epi8('\\'), u = _mm256_set1_epi8('u');
  const __m256i s = _mm256_set1_epi8('s'), zero = _mm256_set1_epi8('0');
  const __m256i seven = _mm256_set1_epi8('7'), one = _mm256_set1_epi8(1);  // '6' | 1 == '7'
  for (std::size_t i = from; i < n; i += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
    const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 3));
    const __m256i b4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4));
    const __m256i b10 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 10));
    std::uint32_t eol = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(b0, nl), _mm256_cmpeq_epi8(b0, cr))));
    // The candidates are those match_at confirms, told by their first five bytes and the
    // closing quote: tool output full of other escapes (\u001b of terminal colours) or of
    // words starting with 'a' then costs no call per escape or word.
    const __m256i word =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, quote), _mm256_cmpeq_epi8(b1, a)),
                         _mm256_and_si256(_mm256_cmpeq_epi8(b2, s), _mm256_cmpeq_epi8(b10, quote)));
    const __m256i escape = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(b0, backslash), _mm256_cmpeq_epi8(b1, u)),
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b2, zero), _mm256_cmpeq_epi8(b3, zero)),
                         _mm256_cmpeq_epi8(_mm256_or_si256(b4, one), seven)));
    std::uint32_t cand =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(word, escape)));
    if (n - i < 32) {
      const std::uint32_t valid = (1u << (n - i)) - 1;
      eol &= valid;
      cand &= valid;
    }
    if (eol) cand &= (1u << __builtin_ctz(eol)) - 1;
    // Confirm candidates right away, so the line needs no second look.
    while (cand && hint == std::string_view::npos) {
      const std::size_t k = i + static_cast<unsigned>(__builtin_ctz(cand));
      cand &= cand - 1;
      if (match_at(p, n, k)) hint = k;
    }
    if (eol) return i + static_cast<unsigned>(__builtin_ctz(eol));
  }
  return n;
}
#endif

// One escape at p[k] (a backslash); returns its length, or 0 when it is not valid.
inline std::size_t escape_at(const char* p, std::size_t k, std::size_t n, bool& saw_u) {
  if (k + 1 >= n) return 0;
  switch (p[k + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u': {
      if (k + 6 > n) return 0;
      for (std::size_t j = k + 2; j < k + 6; ++j) {
        const char c = p[j];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return 0;
      }
      saw_u = true;
      return 6;
    }
    default:
      return 0;
  }
}

bool valid_line_escapes_portable(const char* p, std::size_t n, bool& saw_u) {
  std::size_t k = 0;
  while (k < n) {
    const char* b = static_cast<const char*>(std::memchr(p + k, '\\', n - k));
    if (!b) return true;
    k = static_cast<std::size_t>(b - p);
    const std::size_t len = escape_at(p, k, n, saw_u);
    if (len == 0) return false;
    k += len;
  }
  return true;
}

#ifdef TOLVO_HAVE_AVX2_SCAN
__attribute__((target("avx2,bmi"), aligned(64))) bool valid_line_escapes_avx2(const char* p,
                                                                              std::size_t n,
                                                                              bool& saw_u) {
  const __m256i backslash = _mm256_set1_epi8('\\');
  std::size_t next = 0;  // escapes cover the bytes before this offset
  for (std::size_t i = 0; i < n; i += 32) {
    std::uint32_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), backslash)));
    if (n - i < 32) mask &= (1u << (n - i)) - 1;
    while (mask) {
      const std::size_t k = i + static_cast<unsigned>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (k < next) continue;  // the escaped character of "\\\\"
      const std::size_t len = escape_at(p, k, n, saw_u);
      if (len == 0) return false;
      next = k + len;
    }
  }
  return true;
}
#endif

using ValidEscapes = bool (*)(const char*, std::size_t, bool&);

// 0: portable, 1: AVX2.
int best_level() {
#ifdef TOLVO_HAVE_AVX2_SCAN
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")) return 1;
#endif
  return 0;
}

ValidEscapes valid_escapes_at(int level) {
#ifdef TOLVO_HAVE_AVX2_SCAN
  if (level == 1) return valid_line_escapes_avx2;
#endif
  (void)level;
  return valid_line_escapes_portable;
}

ValidEscapes g_valid_escapes = valid_escapes_at(best_level());

using FindLineEnd = std::size_t (*)(const char*, std::size_t, std::size_t, std::size_t&);

FindLineEnd find_line_end_at(int level) {
#ifdef TOLVO_HAVE_AVX2_SCAN
  if (level == 1) return find_line_end_avx2;
#endif
  (void)level;
  return find_line_end_portable;
}

FindLineEnd g_find_line_end = find_line_end_at(best_level());

}  // namespace

std::size_t find_line_end(const char* p, std::size_t from, std::size_t n, std::size_t& hint) {
  return g_find_line_end(p, from, n, hint);
}

bool use_byte_scans_for_testing(int level) {
  if (level < 0) level = best_level();
  if (level > best_level()) return false;
  g_find_line_end = find_line_end_at(level);
  g_valid_escapes = valid_escapes_at(level);
  return true;
}

bool valid_line_escapes(const char* p, std::size_t n, bool& saw_u) {
  return g_valid_escapes(p, n, saw_u);
}

bool may_be_assistant(const char* p, std::size_t n) {
  std::size_t i = 0;
  // Sixteen starting positions at a time; hits are confirmed one by one.
  for (; i + 16 + 10 <= n; i += 16) {
    if (!block_may_hold_candidate(p + i)) continue;
    for (std::size_t k = i; k < i + 16; ++k)
      if (match_at(p, n, k)) return true;
  }
  for (; i < n; ++i)
    if (match_at(p, n, i)) return true;
  return false;
}

}  // namespace tolvo::claude_logs_internal
