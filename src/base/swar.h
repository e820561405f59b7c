// Many bytes at a time, for the loops that look at every byte of a streamed reply or a record file.
// Eight-byte tests on a 64-bit word: each mask has the high bit of a byte set where that byte
// matches; a byte that follows a match may be flagged too, so callers use the masks to skip words
// with no match at all. The scans below go sixteen bytes at a time with SSE2 and say exactly where
// the first match is.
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

// How many bytes a mask flags (a mask of high bits only, as the tests here give): the flags moved
// to the bottom of each byte and summed into the top byte by one multiplication.
inline std::size_t countFlagged(std::uint64_t mask) { return static_cast<std::size_t>(((mask >> 7) * kOnes) >> 56); }

// Bytes below `n` (n at most 128; may also flag bytes after one that matched).
inline std::uint64_t below(std::uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHigh; }

// Whether a byte ends a plain stretch of a JSON string: '"', '\\' or a byte below 0x20.
inline constexpr bool isJsonStringStop(unsigned char b) { return b == '"' || b == '\\' || b < 0x20; }

// Whether a byte is written escaped in a JSON string: '"', '\\', a control byte, or '<', '>', '&'
// (escaped so that the text can sit inside HTML).
inline constexpr bool isJsonEscapeStop(unsigned char b) {
  return isJsonStringStop(b) || b == '<' || b == '>' || b == '&';
}

// Whether a byte could start a control character a terminal would obey: a C0 control other than
// line feed, tab and carriage return, DEL, or 0xC2 (the first byte of a C1 control in UTF-8).
inline bool isControlSuspect(unsigned char b) {
  return (b < 0x20 && b != '\n' && b != '\t' && b != '\r') || b == 0x7F || b == 0xC2;
}

// Sixteen bytes of UTF-8 text: how many are continuation bytes (10xxxxxx), and whether one is a
// line feed.
struct TextBlock {
  std::size_t continuations;
  bool lineFeed;
};

// Sixteen bytes of UTF-8 text as masks, bit k for byte k: the spaces and tabs, the bytes that
// begin a character (all but the continuation bytes, 10xxxxxx), and the line feeds.
struct WordMasks {
  unsigned blanks;
  unsigned starts;
  unsigned lineFeeds;
};

// Sixteen bytes as masks, bit k for byte k: the bytes isJsonEscapeStop holds for, and the bytes at
// or above 0x80.
struct EscapeMasks {
  unsigned escapes;
  unsigned wide;
};

// The bits set in a mask of sixteen bits (no popcount instruction is assumed).
inline std::size_t bits16(unsigned x) {
  x -= (x >> 1) & 0x5555U;
  x = (x & 0x3333U) + ((x >> 2) & 0x3333U);
  x = (x + (x >> 4)) & 0x0F0FU;
  return (x + (x >> 8)) & 0x1FU;
}

// The scans eight bytes at a time (or one) without SSE2: what a build for another processor uses.
// Compiled in every build, so that the unit tests check them against the same answers as the
// SSE2 scans below.
namespace portable {

inline std::size_t jsonStringStop(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // High bits cleared so that the tests hold per byte; a byte at or above 0x80 can then be
    // flagged wrongly (and the byte after one), so a flagged word is looked at byte by byte.
    const std::uint64_t low = load(p + i) & ~kHigh;
    if ((below(low, 0x20) | equalTo(low, '"') | equalTo(low, '\\')) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (isJsonStringStop(static_cast<unsigned char>(p[k]))) return k;
    }
  }
  for (; i < n; ++i) {
    if (isJsonStringStop(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

inline std::size_t asciiPrefix(const char* p, std::size_t n);

// jsonStringStop, and in `ascii` whether every byte before the stop is below 0x80.
inline std::size_t jsonStringStopAscii(const char* p, std::size_t n, bool& ascii) {
  const std::size_t stop = jsonStringStop(p, n);
  ascii = asciiPrefix(p, stop) == stop;
  return stop;
}

inline std::size_t jsonEscapeStop(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (isJsonEscapeStop(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

inline std::size_t asciiPrefix(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t high = load(p + i) & kHigh;
    if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

inline std::size_t controlSuspectStop(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (isControlSuspect(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

inline TextBlock textBlock16(const char* p) {
  TextBlock block{0, false};
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t v = load(p + static_cast<std::ptrdiff_t>(8 * half));
    block.continuations += countFlagged(v & ~(v << 1) & kHigh);
    block.lineFeed = block.lineFeed || equalTo(v, '\n') != 0;
  }
  return block;
}

inline WordMasks wordMasks16(const char* p) {
  WordMasks masks{0, 0, 0};
  for (unsigned k = 0; k < 16; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    masks.blanks |= static_cast<unsigned>(b == ' ' || b == '\t') << k;
    masks.starts |= static_cast<unsigned>((b & 0xC0) != 0x80) << k;
    masks.lineFeeds |= static_cast<unsigned>(b == '\n') << k;
  }
  return masks;
}

// Bit k set when p[k] is at or above 0x80 or a line feed, for k below 16.
inline unsigned wideOrLineFeed16(const char* p) {
  unsigned mask = 0;
  for (unsigned k = 0; k < 16; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    mask |= static_cast<unsigned>(b >= 0x80 || b == '\n') << k;
  }
  return mask;
}

inline EscapeMasks jsonEscapeMasks16(const char* p) {
  EscapeMasks masks{0, 0};
  for (unsigned k = 0; k < 16; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    masks.escapes |= static_cast<unsigned>(isJsonEscapeStop(b)) << k;
    masks.wide |= static_cast<unsigned>(b >= 0x80) << k;
  }
  return masks;
}

}  // namespace portable

#if defined(__SSE2__)
// Sixteen bytes at a time (every x86-64 processor has SSE2): the offset of the first byte of
// p[0, n) whose bit is set in hits(block), n when there is none. `hits` maps sixteen bytes to a
// mask with bit k for byte k. A tail shorter than a block is checked as the last sixteen bytes,
// overlapping bytes already found clean, so only inputs under sixteen bytes go byte by byte.
template <typename Hits, typename IsHit>
inline std::size_t scanBlocks(const char* p, std::size_t n, Hits hits, IsHit isHit) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const unsigned mask = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  if (i < n && n >= 16) {
    const unsigned mask = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return mask != 0 ? n - 16 + static_cast<std::size_t>(std::countr_zero(mask)) : n;
  }
  for (; i < n; ++i) {
    if (isHit(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// Bytes below 0x20: an unsigned byte whose maximum with 0x1F is 0x1F.
inline __m128i belowSpace(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
}

inline unsigned maskOf(__m128i flags) { return static_cast<unsigned>(_mm_movemask_epi8(flags)); }
#endif

// The offset of the first byte of p[0, n) that ends a plain stretch of a JSON string ('"', '\\'
// or below 0x20; bytes at or above 0x80 do not), n when there is none.
inline std::size_t jsonStringStop(const char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  return scanBlocks(
      p, n,
      [quote, backslash](__m128i v) {
        return maskOf(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), belowSpace(v)));
      },
      isJsonStringStop);
#else
  return portable::jsonStringStop(p, n);
#endif
}

// jsonStringStop, and in `ascii` whether every byte before the stop is below 0x80: one pass for
// both, as a decoded string's stretch that is ASCII needs no check of its UTF-8.
inline std::size_t jsonStringStopAscii(const char* p, std::size_t n, bool& ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  auto stops = [quote, backslash](__m128i v) {
    return maskOf(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), belowSpace(v)));
  };
  unsigned high = 0;  // the high bits of the bytes found clean
  // The bytes of a block before its first stop (bit k for byte k), all of them when none stops.
  auto before = [](unsigned mask) { return mask != 0 ? (mask & (0U - mask)) - 1 : 0xFFFFU; };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned mask = stops(v);
    high |= maskOf(v) & before(mask);
    if (mask != 0) {
      ascii = high == 0;
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  if (i < n && n >= 16) {
    // The last sixteen bytes, overlapping bytes found clean already.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const unsigned mask = stops(v);
    high |= maskOf(v) & before(mask);
    ascii = high == 0;
    return mask != 0 ? n - 16 + static_cast<std::size_t>(std::countr_zero(mask)) : n;
  }
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (isJsonStringStop(b)) break;
    high |= b & 0x80U;
  }
  ascii = high == 0;
  return i;
#else
  return portable::jsonStringStopAscii(p, n, ascii);
#endif
}

// The offset of the first byte of p[0, n) for which isJsonEscapeStop holds (bytes at or above 0x80
// do not), n when there is none.
inline std::size_t jsonEscapeStop(const char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  return scanBlocks(
      p, n,
      [=](__m128i v) {
        const __m128i markup = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                            _mm_cmpeq_epi8(v, ampersand));
        return maskOf(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_or_si128(belowSpace(v), markup)));
      },
      isJsonEscapeStop);
#else
  return portable::jsonEscapeStop(p, n);
#endif
}

// The length of the run of ASCII bytes (below 0x80) that p[0, n) starts with.
inline std::size_t asciiPrefix(const char* p, std::size_t n) {
#if defined(__SSE2__)
  return scanBlocks(
      p, n, [](__m128i v) { return maskOf(v); }, [](unsigned char b) { return b >= 0x80; });
#else
  return portable::asciiPrefix(p, n);
#endif
}

// The offset of the first byte of p[0, n) for which isControlSuspect holds, n when there is none.
inline std::size_t controlSuspectStop(const char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c1Lead = _mm_set1_epi8(static_cast<char>(0xC2));
  return scanBlocks(
      p, n,
      [=](__m128i v) {
        const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, tab)),
                                             _mm_cmpeq_epi8(v, carriageReturn));
        const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c1Lead));
        return maskOf(_mm_or_si128(_mm_andnot_si128(allowed, belowSpace(v)), other));
      },
      isControlSuspect);
#else
  return portable::controlSuspectStop(p, n);
#endif
}

// The TextBlock of p[0, 16).
inline TextBlock textBlock16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, 0x80..0xBF are exactly those below 0xC0 (-64). Each flag becomes a 1, and
  // the sums of absolute differences add them up eight bytes at a time (no popcount instruction
  // is assumed).
  const __m128i ones = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(-64)), _mm_set1_epi8(1));
  const __m128i sums = _mm_sad_epu8(ones, _mm_setzero_si128());
  return {static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4)),
          maskOf(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))) != 0};
#else
  return portable::textBlock16(p);
#endif
}

// The WordMasks of p[0, 16).
inline WordMasks wordMasks16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i blanks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  // As signed bytes, the continuation bytes 0x80..0xBF are exactly those below 0xC0 (-64).
  return {maskOf(blanks), ~maskOf(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))) & 0xFFFFU,
          maskOf(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))};
#else
  return portable::wordMasks16(p);
#endif
}

// Bit k set when p[k] is at or above 0x80 (not ASCII) or a line feed, for k below 16.
inline unsigned wideOrLineFeed16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return maskOf(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
#else
  return portable::wideOrLineFeed16(p);
#endif
}

// The EscapeMasks of p[0, 16).
inline EscapeMasks jsonEscapeMasks16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i markup =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  const __m128i string = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return {maskOf(_mm_or_si128(_mm_or_si128(string, belowSpace(v)), markup)), maskOf(v)};
#else
  return portable::jsonEscapeMasks16(p);
#endif
}

}  // namespace nusk::swar
