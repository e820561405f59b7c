// JSON text made readable by a strict parser the way the program's readers read it leniently.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

// `text`, or a copy of it in `storage`, in which every byte that is not valid UTF-8 reads as U+FFFD
// and every \u escape of a UTF-16 surrogate that is not half of a valid pair (a high surrogate
// followed by a low one) is rewritten as \ufffd. Outside strings a replacement is as much a syntax
// error as what it replaced was. Returns `text` itself when nothing needs rewriting.
std::string_view lenientJsonText(std::string_view text, std::string& storage);

}  // namespace nusk
