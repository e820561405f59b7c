// Text sent to the terminal's clipboard with OSC 52, through tmux or screen when nusk runs inside
// one.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

// What stands between nusk and the terminal: judged from TMUX (set: tmux), then STY (set: screen).
enum class Multiplexer { None, Tmux, Screen };
Multiplexer multiplexerFromEnvironment();

// The bytes that put `text` on the clipboard: "ESC ] 52 ; c ; BASE64 ESC \"; for tmux inside its
// pass-through, "ESC P tmux; ... ESC \" with each ESC of the sequence doubled; for screen in
// pass-through strings of at most kScreenPiece characters of base64 each (screen keeps a string
// of at most 768 bytes), the sequence ended by BEL, as the string's own end would end it early.
std::string clipboardSequence(std::string_view text, Multiplexer through);

inline constexpr std::size_t kScreenPiece = 76;

}  // namespace nusk
