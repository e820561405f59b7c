// Eight bytes at a time: tests on a 64-bit word of text, for the loops that look at every byte of
// a streamed reply. Each mask has the high bit of a byte set where that byte matches; a byte that
// follows a match may be flagged too, so callers use the masks to skip words with no match at all.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nusk::swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes equal to `c` (may also flag bytes after one that matched).
inline std::uint64_t equalTo(std::uint64_t v, unsigned char c) {
  const std::uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}

// Bytes below `n` (n at most 128; may also flag bytes after one that matched).
inline std::uint64_t below(std::uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHigh; }

// Whether a byte ends a plain stretch of a JSON string: '"', '\\' or a byte below 0x20.
inline bool isJsonStringStop(unsigned char b) { return b == '"' || b == '\\' || b < 0x20; }

// The offset of the first byte of p[0, n) that ends a plain stretch of a JSON string ('"', '\\'
// or below 0x20; bytes at or above 0x80 do not), n when there is none. Sixteen bytes at a time
// where the processor has SSE2 (every x86-64 does), eight elsewhere.
inline std::size_t jsonStringStop(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // An unsigned byte is below 0x20 when its maximum with 0x1F is 0x1F.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#else
  for (; i + 8 <= n; i += 8) {
    // High bits cleared so that the tests hold per byte; a byte at or above 0x80 can then be
    // flagged wrongly (and the byte after one), so a flagged word is looked at byte by byte.
    const std::uint64_t v = load(p + i);
    const std::uint64_t low = v & ~kHigh;
    if ((below(low, 0x20) | equalTo(low, '"') | equalTo(low, '\\')) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (isJsonStringStop(static_cast<unsigned char>(p[k]))) return k;
    }
  }
#endif
  for (; i < n; ++i) {
    if (isJsonStringStop(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

}  // namespace nusk::swar
