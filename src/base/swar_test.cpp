#include "base/swar.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <string>

namespace nusk {
namespace {

// What the masks promise, checked against a byte-at-a-time answer: no flag when no byte matches,
// and when some do, the lowest flagged byte is the first one that matches (later flags may be
// false alarms after a match).
void expectPromise(const std::string& bytes, std::uint64_t mask, const std::function<bool(unsigned char)>& matches) {
  int first = -1;
  for (int i = 0; i < 8; ++i) {
    if (matches(static_cast<unsigned char>(bytes[i]))) {
      first = i;
      break;
    }
  }
  if (first < 0) {
    EXPECT_EQ(mask, 0u);
  } else {
    ASSERT_NE(mask, 0u);
    EXPECT_EQ(std::countr_zero(mask) / 8, first);
  }
}

TEST(Swar, MasksFindTheFirstMatchingByteAndNeverMissOne) {
  const std::string words[] = {
      std::string("abcdefgh"),
      std::string("\"bcdefgh"),
      std::string("abcdefg\""),
      std::string("\x01\x01\x01\x01\x01\x01\x01\x01", 8),
      std::string("\0bcdefgh", 8),
      std::string("\x80\x81\xff\xfe\x7f\x20\x1f\x00", 8),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
      std::string("a\x1f\x1f\"\"\\\\z"),
  };
  std::mt19937_64 random(7);
  std::vector<std::string> all(std::begin(words), std::end(words));
  for (int i = 0; i < 2000; ++i) {
    std::string w(8, '\0');
    // Bytes near the interesting values, so that matches and near-misses both occur often.
    for (char& c : w)
      c = static_cast<char>(
          "\x00\x01\x1f\x20\x21\"\\\x7f\x80\xc2\xff"
          "a"[random() % 12]);
    all.push_back(w);
  }
  for (const std::string& w : all) {
    SCOPED_TRACE(::testing::PrintToString(w));
    const std::uint64_t v = swar::load(w.data());
    for (unsigned char c : {'"', '\\', '\0', '\x7f', '\xc2', '\xff'}) {
      expectPromise(w, swar::equalTo(v, c), [c](unsigned char b) { return b == c; });
    }
    for (unsigned char n : {1, 0x20, 0x7f, 0x80}) {
      expectPromise(w, swar::below(v, n), [n](unsigned char b) { return b < n; });
      // With the high bits cleared first, as the terminal check does for C1 lead bytes.
      expectPromise(w, swar::below(v & ~swar::kHigh, n), [n](unsigned char b) { return (b & 0x7f) < n; });
    }
    expectPromise(w, v & swar::kHigh, [](unsigned char b) { return b >= 0x80; });
  }
}

// The first stop of a JSON string's plain stretch, against a byte-at-a-time search, at every
// length and position (so that both the wide loop and the tail meet each case).
TEST(Swar, JsonStringStopFindsTheFirstQuoteBackslashOrControlByte) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 70, 'a');
    for (char& c : text) {
      // Mostly plain bytes (ASCII and UTF-8 ones), now and then a stop or a near miss.
      const unsigned r = static_cast<unsigned>(random() % 40);
      c = r < 12 ? "\"\\\x00\x1f\x20\x7f\x80\x9f\xa2\xdc\xe2\xff"[r] : static_cast<char>('a' + r % 26);
    }
    std::size_t expected = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (swar::isJsonStringStop(static_cast<unsigned char>(text[i]))) {
        expected = i;
        break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(swar::jsonStringStop(text.data(), text.size()), expected);
  }
}

// The other scans and the counts, against byte-at-a-time answers in the same way.
TEST(Swar, AsciiPrefixControlSuspectStopAndCountsAgreeWithByteAtATimeAnswers) {
  std::mt19937_64 random(13);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 70, 'a');
    for (char& c : text) {
      const unsigned r = static_cast<unsigned>(random() % 40);
      c = r < 12 ? "\x00\x1b\n\t\r\x7f\x80\xc2\xc3\x9f\xff\x20"[r] : static_cast<char>('a' + r % 26);
    }
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    std::size_t suspect = 0;
    while (suspect < text.size() && !swar::isControlSuspect(static_cast<unsigned char>(text[suspect]))) ++suspect;
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(swar::asciiPrefix(text.data(), text.size()), ascii);
    if (text.size() >= 16) {
      std::size_t continuation = 0;
      for (int i = 0; i < 16; ++i) continuation += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
      const swar::TextBlock block = swar::textBlock16(text.data());
      EXPECT_EQ(block.continuations, continuation);
      EXPECT_EQ(block.lineFeed, text.substr(0, 16).find('\n') != std::string::npos);
      std::size_t high = 0;
      for (int i = 0; i < 8; ++i) high += static_cast<unsigned char>(text[i]) >= 0x80;
      EXPECT_EQ(swar::countFlagged(swar::load(text.data()) & swar::kHigh), high);
    }
    EXPECT_EQ(swar::controlSuspectStop(text.data(), text.size()), suspect);
  }
}

// Every scan, in both its SSE2 form (where the build has it) and the portable one that builds for
// other processors use, against a byte-at-a-time answer at every length up to a few blocks.
TEST(Swar, PortableScansAgreeWithTheWideOnesAndWithByteAtATimeAnswers) {
  using Scan = std::size_t (*)(const char*, std::size_t);
  const struct {
    const char* name;
    Scan wide, portable;
    bool (*stop)(unsigned char);
  } scans[] = {
      {"jsonStringStop", swar::jsonStringStop, swar::portable::jsonStringStop, swar::isJsonStringStop},
      {"jsonEscapeStop", swar::jsonEscapeStop, swar::portable::jsonEscapeStop, swar::isJsonEscapeStop},
      {"asciiPrefix", swar::asciiPrefix, swar::portable::asciiPrefix, [](unsigned char b) { return b >= 0x80; }},
      {"controlSuspectStop", swar::controlSuspectStop, swar::portable::controlSuspectStop, swar::isControlSuspect},
  };
  const std::string special("\x00\x01\x1b\n\t\r\x1f\x20\"\\<>&\x7f\x80\x9f\xa2\xbc\xc2\xc3\xdc\xe2\xff", 23);
  std::mt19937_64 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 70, 'a');
    for (char& c : text) {
      const std::size_t r = random() % 60;
      c = r < special.size() ? special[r] : static_cast<char>('a' + r % 26);
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    for (const auto& scan : scans) {
      std::size_t expected = 0;
      while (expected < text.size() && !scan.stop(static_cast<unsigned char>(text[expected]))) ++expected;
      EXPECT_EQ(scan.wide(text.data(), text.size()), expected) << scan.name;
      EXPECT_EQ(scan.portable(text.data(), text.size()), expected) << scan.name << " (portable)";
    }
    // The string scan that also tells whether the stretch is ASCII, on the text and on it with its
    // stops made rare (long stretches, high bytes in every block and at the tail's overlap).
    std::string rare = text;
    for (char& c : rare) {
      if (swar::isJsonStringStop(static_cast<unsigned char>(c)) && random() % 8 != 0) c = 'x';
    }
    for (const std::string& t : {text, rare}) {
      std::size_t stop = 0;
      while (stop < t.size() && !swar::isJsonStringStop(static_cast<unsigned char>(t[stop]))) ++stop;
      const bool ascii = t.substr(0, stop).find_first_of(special.substr(14)) == std::string::npos;
      bool wideAscii = !ascii;
      bool portableAscii = !ascii;
      EXPECT_EQ(swar::jsonStringStopAscii(t.data(), t.size(), wideAscii), stop);
      EXPECT_EQ(swar::portable::jsonStringStopAscii(t.data(), t.size(), portableAscii), stop);
      EXPECT_EQ(wideAscii, ascii) << ::testing::PrintToString(t);
      EXPECT_EQ(portableAscii, ascii) << ::testing::PrintToString(t);
    }
    for (std::size_t at = 0; at + 16 <= text.size(); at += 7) {
      std::size_t continuations = 0;
      for (std::size_t i = at; i < at + 16; ++i) continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
      const bool lineFeed = text.substr(at, 16).find('\n') != std::string::npos;
      for (const swar::TextBlock block :
           {swar::textBlock16(text.data() + at), swar::portable::textBlock16(text.data() + at)}) {
        EXPECT_EQ(block.continuations, continuations) << at;
        EXPECT_EQ(block.lineFeed, lineFeed) << at;
      }
      unsigned blanks = 0;
      unsigned starts = 0;
      unsigned wideOrLineFeed = 0;
      unsigned lineFeedBits = 0;
      for (unsigned k = 0; k < 16; ++k) {
        lineFeedBits |= static_cast<unsigned>(text[at + k] == '\n') << k;
        const auto b = static_cast<unsigned char>(text[at + k]);
        blanks |= static_cast<unsigned>(b == ' ' || b == '\t') << k;
        starts |= static_cast<unsigned>((b & 0xC0) != 0x80) << k;
        wideOrLineFeed |= static_cast<unsigned>(b >= 0x80 || b == '\n') << k;
      }
      for (const swar::WordMasks masks :
           {swar::wordMasks16(text.data() + at), swar::portable::wordMasks16(text.data() + at)}) {
        EXPECT_EQ(masks.blanks, blanks) << at;
        EXPECT_EQ(masks.starts, starts) << at;
        EXPECT_EQ(masks.lineFeeds, lineFeedBits) << at;
      }
      EXPECT_EQ(swar::wideOrLineFeed16(text.data() + at), wideOrLineFeed) << at;
      EXPECT_EQ(swar::portable::wideOrLineFeed16(text.data() + at), wideOrLineFeed) << at;
      EXPECT_EQ(swar::bits16(starts), 16 - continuations) << at;
    }
  }
}

}  // namespace
}  // namespace nusk
