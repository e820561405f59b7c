// Eight bytes at a time: tests on a 64-bit word of text, for the loops that look at every byte of
// a streamed reply. Each mask has the high bit of a byte set where that byte matches; a byte that
// follows a match may be flagged too, so callers use the masks to skip words with no match at all.
#pragma once

#include <cstdint>
#include <cstring>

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

}  // namespace nusk::swar
