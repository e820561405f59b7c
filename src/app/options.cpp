#include "app/options.h"

#include <array>
#include <charconv>

#include "app/version.h"
#include "base/numbers.h"
#include "base/quote.h"

namespace nusk {
namespace {

struct OptionSpec {
  std::string_view name;
  std::string Options::*text;  // null for a switch
  bool Options::*flag;         // null for a text option
  // For a text option whose value has a form: why `value` is not one, empty when it is.
  std::string (*check)(std::string_view value) = nullptr;
};

// `text` as a whole decimal number with an optional sign.
std::optional<long long> wholeNumber(std::string_view text) {
  long long number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::string checkBlockNumber(std::string_view value) {
  const std::optional<long long> number = wholeNumber(value);
  if (!number) return "parse error";
  if (*number == 0) return "code blocks are numbered from 1, or from -1 for the last";
  return {};
}

constexpr std::array<OptionSpec, 20> kOptions{{
    {"m", &Options::modelShort, nullptr},
    {"model", &Options::model, nullptr},
    {"p", &Options::promptShort, nullptr},
    {"prompt", &Options::prompt, nullptr},
    {"s", &Options::systemShort, nullptr},
    {"system", &Options::system, nullptr},
    {"S", &Options::sessionDirShort, nullptr},
    {"session-dir", &Options::sessionDir, nullptr},
    {"o", &Options::imageOutputShort, nullptr},
    {"image-output", &Options::imageOutput, nullptr},
    {"x", &Options::extractShort, nullptr, checkBlockNumber},
    {"extract", &Options::extract, nullptr, checkBlockNumber},
    {"json", nullptr, &Options::json},
    {"c", nullptr, &Options::continueShort},
    {"continue", nullptr, &Options::continueConversation},
    {"t", &Options::templateShort, nullptr},
    {"template", &Options::templateName, nullptr},
    {"v", nullptr, &Options::versionShort},
    {"version", nullptr, &Options::version},
    {"help", nullptr, &Options::help},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool parseBool(std::string_view word, bool& value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return value = true, true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return value = false, true;
  }
  return false;
}

ParsedCommandLine failure(std::string message) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Failed;
  parsed.error = std::move(message);
  return parsed;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* spec = findOption(name);
    if (!spec) {
      if (name == "h") {
        parsed.kind = ParsedCommandLine::Kind::HelpRequested;
        return parsed;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (spec->flag) {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return failure("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error");
      }
      parsed.options.*(spec->flag) = on;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (spec->check) {
      if (std::string why = spec->check(value); !why.empty()) {
        return failure("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + why);
      }
    }
    parsed.options.*(spec->text) = std::string(value);
  }
  if (parsed.options.json && !pickFlag(parsed.options.extract, parsed.options.extractShort).empty()) {
    return failure("--json and --extract cannot be used together");
  }
  return parsed;
}

std::optional<long long> blockNumber(std::string_view text) {
  const std::optional<long long> number = wholeNumber(text);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

std::string oneShotOnlyError(const Options& options, bool oneShot) {
  if (oneShot) return {};
  if (options.json) return "--json requires --prompt";
  if (!pickFlag(options.extract, options.extractShort).empty()) return "--extract requires --prompt";
  return {};
}

const std::string& pickFlag(const std::string& longForm, const std::string& shortForm) {
  return longForm.empty() ? shortForm : longForm;
}

std::string_view helpText() {
  static const std::string text =
      "Usage: nusk [options]\n"
      "\n"
      "A simple CLI for chatting with LLMs via OpenRouter (" +
      std::string(kVersion) +
      ").\n"
      "\n"
      "Options:\n"
      "  -m, --model <name>         model to use (default: openrouter/auto)\n"
      "  -p, --prompt <text>        one-shot prompt; print response and exit\n"
      "  -s, --system <text>        system prompt (prepended to every request)\n"
      "  -S, --session-dir <dir>    directory for session files (default: .)\n"
      "  -o, --image-output <path>  save generated image to file (requires -p)\n"
      "  -x, --extract <n>          print only code block n of the reply (requires -p)\n"
      "      --json                 print the reply as one JSON object (requires -p)\n"
      "  -c, --continue             continue this terminal's last kept conversation\n"
      "  -t, --template <name>      use a template: its prompt, model and settings\n"
      "  -v, --version              show version\n"
      "  -h, --help                 show this help\n"
      "\n"
      "Environment:\n"
      "  NUSK_OPENROUTER_API_KEY         required";
  return text;
}

std::string versionLine() { return "nusk " + std::string(kVersion) + "\n"; }

}  // namespace nusk
