#include "base/base64.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace nusk {

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, as the 16-bit word that holds them in memory order: three
// bytes are encoded with two look-ups, six with four and one store.
struct PairTable {
  std::uint16_t pair[4096];
  constexpr PairTable() : pair() {
    for (int i = 0; i < 4096; ++i) {
      const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
      const auto second = static_cast<unsigned char>(kAlphabet[i & 63]);
      pair[i] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | (second << 8))
                                                           : static_cast<std::uint16_t>((first << 8) | second);
    }
  }
};
constexpr PairTable kPairs;

// The eight bytes at `p` as one number, the first the most significant.
std::uint64_t loadBigEndian(const unsigned char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

void storePairs(char* o, std::uint64_t bits48) {
  const std::uint64_t a = kPairs.pair[(bits48 >> 36) & 4095];
  const std::uint64_t b = kPairs.pair[(bits48 >> 24) & 4095];
  const std::uint64_t c = kPairs.pair[(bits48 >> 12) & 4095];
  const std::uint64_t d = kPairs.pair[bits48 & 4095];
  const std::uint64_t word = std::endian::native == std::endian::little ? a | (b << 16) | (c << 32) | (d << 48)
                                                                        : (a << 48) | (b << 32) | (c << 16) | d;
  std::memcpy(o, &word, 8);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Twelve bytes at a time with SSSE3, from loads of sixteen: each three bytes' four 6-bit groups
// moved into bytes of their own by two multiplications, then each group shifted to its character
// by a look-up of its range (A-Z, a-z, 0-9, '+', '/'). Returns how many bytes it encoded.
__attribute__((target("ssse3"))) std::size_t writeBase64Wide(char*& o, const unsigned char* in, std::size_t n) {
  std::size_t i = 0;
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shifts = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                       '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  for (; i + 16 <= n; i += 12) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i groups = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(groups, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), groups), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(_mm_shuffle_epi8(shifts, range), groups));
    o += 16;
  }
  return i;
}

bool hasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3") != 0;
  return has;
}
#endif

}  // namespace

char* writeBase64(char* o, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (hasSsse3()) i = writeBase64Wide(o, in, n);
#endif
  // Six bytes at a time, from loads of eight.
  for (; i + 8 <= n; i += 6) {
    storePairs(o, loadBigEndian(in + i) >> 16);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(o, &kPairs.pair[v >> 12], 2);
    std::memcpy(o + 2, &kPairs.pair[v & 4095], 2);
    o += 4;
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    unsigned v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o;
}

void appendBase64(std::string& result, std::string_view bytes) {
  const std::size_t start = result.size();
  result.resize(start + (bytes.size() + 2) / 3 * 4);
  writeBase64(result.data() + start, bytes);
}

namespace {

// Maps a character to its 6-bit value, or -1 for others, "=" included. Built at compile time.
struct DecodeTable {
  signed char value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kDecode;

Error corrupt(std::size_t offset) {
  return Error::failed("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (true) {
    unsigned quantum[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    std::size_t length = 3;  // bytes this quantum yields
    for (; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - j);
      }
      const char in = src[si++];
      if (isLineEnd(in)) {
        --j;
        continue;
      }
      const signed char v = kDecode.value[static_cast<unsigned char>(in)];
      if (v >= 0) {
        quantum[j] = static_cast<unsigned char>(v);
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only in the last two places of the final quantum, then nothing but line ends.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isLineEnd(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineEnd(src[si])) ++si;
      if (si < src.size()) return corrupt(si);
      length = j - 1;
      break;
    }
    const unsigned v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out += static_cast<char>(v >> 16);
    if (length > 1) out += static_cast<char>((v >> 8) & 0xFF);
    if (length > 2) out += static_cast<char>(v & 0xFF);
    if (length < 3) return out;
  }
}

}  // namespace nusk
