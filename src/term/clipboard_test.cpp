#include "term/clipboard.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "testing/scoped_env.h"

namespace nusk {
namespace {

TEST(Clipboard, TheMultiplexerFromTheEnvironment) {
  const struct {
    std::optional<std::string> tmux, sty;
    Multiplexer through;
  } cases[] = {
      {std::nullopt, std::nullopt, Multiplexer::None},
      {"", "", Multiplexer::None},
      {"/tmp/tmux-1000/default,4242,0", std::nullopt, Multiplexer::Tmux},
      {std::nullopt, "4242.pts-3.host", Multiplexer::Screen},
      {"/tmp/tmux-1000/default,4242,0", "4242.pts-3.host", Multiplexer::Tmux},
      {"", "4242.pts-3.host", Multiplexer::Screen},
  };
  testing::ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmux.value_or("(unset)") + " / " + c.sty.value_or("(unset)"));
    env.set("TMUX", c.tmux);
    env.set("STY", c.sty);
    EXPECT_EQ(multiplexerFromEnvironment(), c.through);
  }
}

TEST(Clipboard, SequencesForTheTerminalTmuxAndScreen) {
  // "print('hi')\n" in base64 is "cHJpbnQoJ2hpJykK"
  const std::string text = "print('hi')\n";
  EXPECT_EQ(clipboardSequence(text, Multiplexer::None), "\x1b]52;c;cHJpbnQoJ2hpJykK\x1b\\");
  EXPECT_EQ(clipboardSequence(text, Multiplexer::Tmux), "\x1bPtmux;\x1b\x1b]52;c;cHJpbnQoJ2hpJykK\x1b\x1b\\\x1b\\");
  EXPECT_EQ(clipboardSequence(text, Multiplexer::Screen), "\x1bP\x1b]52;c;cHJpbnQoJ2hpJykK\a\x1b\\");
  // A control character of the text travels inside the base64, never as itself.
  EXPECT_EQ(clipboardSequence("\x1b]0;x\a", Multiplexer::None), "\x1b]52;c;G10wO3gH\x1b\\");
}

// screen passes on a string of at most 768 bytes, so the sequence goes in pieces of 76
// characters of base64, each its own pass-through string; joined, they are the sequence.
TEST(Clipboard, ScreenGetsPiecesOf76) {
  for (std::size_t size : {56u, 57u, 58u, 114u, 1000u}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    const std::string encoded = base64Encode(text);
    const std::string screen = clipboardSequence(text, Multiplexer::Screen);
    ASSERT_TRUE(screen.starts_with("\x1bP")) << screen;
    ASSERT_TRUE(screen.ends_with("\x1b\\")) << screen;
    std::string joined;
    std::size_t pieces = 0;
    std::string_view rest = std::string_view(screen).substr(2, screen.size() - 4);
    for (std::size_t cut; (cut = rest.find("\x1b\\\x1bP")) != std::string_view::npos; rest.remove_prefix(cut + 4)) {
      joined += rest.substr(0, cut);
      ++pieces;
      if (pieces == 1) {
        EXPECT_EQ(cut, 7 + kScreenPiece);
      } else {
        EXPECT_EQ(cut, kScreenPiece);
      }
    }
    joined += rest;
    EXPECT_EQ(pieces + 1, (encoded.size() + kScreenPiece - 1) / kScreenPiece);
    EXPECT_EQ(joined, "\x1b]52;c;" + encoded + "\a");
  }
}

}  // namespace
}  // namespace nusk
