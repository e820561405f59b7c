#include "term/clipboard.h"

#include <cstdlib>

#include "base/base64.h"

namespace nusk {

Multiplexer multiplexerFromEnvironment() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("TMUX")) return Multiplexer::Tmux;
  if (set("STY")) return Multiplexer::Screen;
  return Multiplexer::None;
}

std::string clipboardSequence(std::string_view text, Multiplexer through) {
  const std::string encoded = base64Encode(text);
  std::string out;
  switch (through) {
    case Multiplexer::None:
      out.reserve(encoded.size() + 9);
      out += "\x1b]52;c;";
      out += encoded;
      out += "\x1b\\";
      break;
    case Multiplexer::Tmux:
      out.reserve(encoded.size() + 20);
      out += "\x1bPtmux;\x1b\x1b]52;c;";
      out += encoded;
      out += "\x1b\x1b\\\x1b\\";
      break;
    case Multiplexer::Screen: {
      out.reserve(encoded.size() + encoded.size() / kScreenPiece * 4 + 16);
      out += "\x1bP\x1b]52;c;";
      std::string_view rest = encoded;
      while (rest.size() > kScreenPiece) {
        out += rest.substr(0, kScreenPiece);
        out += "\x1b\\\x1bP";
        rest.remove_prefix(kScreenPiece);
      }
      out += rest;
      out += "\a\x1b\\";
      break;
    }
  }
  return out;
}

}  // namespace nusk
