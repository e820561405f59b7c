// The command line: options with one or two dashes, "=value" or a separate value, and the fixed
// help and version texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

// Every option's short and long forms, kept apart until pickFlag merges them.
struct Options {
  std::string model, modelShort;
  std::string prompt, promptShort;
  std::string system, systemShort;
  std::string sessionDir, sessionDirShort;
  std::string imageOutput, imageOutputShort;
  std::string extract, extractShort;  // a code block number, checked by the parser
  std::string templateName, templateShort;
  bool json = false;
  bool continueConversation = false, continueShort = false;
  bool version = false, versionShort = false;
  bool help = false;
};

struct ParsedCommandLine {
  enum class Kind { Ok, HelpRequested, Failed };
  Kind kind = Kind::Ok;
  Options options;
  std::string error;  // for Failed: the message shown before the help text
};

// Parses the arguments after the program name; parsing stops at the first argument that is not
// an option, at a lone "-", or after "--". --json with -x is an error too.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// `longForm` when it is not empty, else `shortForm`.
const std::string& pickFlag(const std::string& longForm, const std::string& shortForm);

// The number of a code block as -x takes it: a whole number other than 0, negative ones counting
// from the last block (-1); none for anything else.
std::optional<long long> blockNumber(std::string_view text);

// For a command line that parsed: the message of the command-line error when --json or -x is
// given outside the one-shot mode, empty otherwise.
std::string oneShotOnlyError(const Options& options, bool oneShot);

// The help text, without a final newline.
std::string_view helpText();
// "nusk v002\n".
std::string versionLine();

}  // namespace nusk
