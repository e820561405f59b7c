// Splitting a setting such as "code --wait" into words the way a POSIX shell splits a command
// line, without any of the shell's expansions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nusk {

// The words of `text`: separated by unquoted spaces, tabs and line feeds; single quotes keep
// everything up to the next single quote; double quotes keep everything up to the next
// unescaped double quote, a backslash there escaping only $ ` " \ and line feed; an unquoted
// backslash keeps the next character (a backslash before a line feed joins the lines, and one at
// the very end is kept). "" and '' make an empty word. No variable, command, tilde or pattern
// expansion. An unclosed quote is an error ("unclosed single quote", "unclosed double quote").
Result<std::vector<std::string>> splitShellWords(std::string_view text);

}  // namespace nusk
