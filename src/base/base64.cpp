#include "base/base64.h"

#include <bit>
#include <cstdint>
#include <cstring>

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

}  // namespace

char* writeBase64(char* o, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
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
