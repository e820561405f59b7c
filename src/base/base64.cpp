#include "base/base64.h"

#include <cstring>

namespace nusk {

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: three bytes are encoded with two look-ups.
struct PairTable {
  char pair[4096][2];
  constexpr PairTable() : pair() {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = kAlphabet[i >> 6];
      pair[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

void appendBase64(std::string& result, std::string_view bytes) {
  const std::size_t start = result.size();
  result.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  char* o = result.data() + start;
  for (std::size_t i = 0; i < whole; i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(o, kPairs.pair[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pair[v & 4095], 2);
    o += 4;
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    unsigned v = in[whole] << 16;
    if (rest == 2) v |= in[whole + 1] << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o = kAlphabet[(v >> 6) & 63];
  }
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
