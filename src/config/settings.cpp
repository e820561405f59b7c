#include "config/settings.h"

#include <charconv>
#include <cstdlib>

#include "base/columns.h"
#include "base/numbers.h"
#include "base/quote.h"
#include "service/endpoint.h"
#include "service/request_options.h"
#include "sys/private_files.h"

namespace nusk {
namespace {

using Type = ConfigValue::Type;

std::optional<std::string> notString(const ConfigValue& value, bool mayBeEmpty) {
  if (value.type == Type::String && (mayBeEmpty || !value.string.empty())) return std::nullopt;
  return std::string(mayBeEmpty ? "must be a string, not " : "must be a non-empty string, not ") +
         configValueText(value);
}

// A boolean variable's words: on or off, and 1 or 0 as the older variables took them.
std::optional<bool> onOff(std::string_view value) {
  if (value == "on" || value == "1") return true;
  if (value == "off" || value == "0") return false;
  return std::nullopt;
}

std::optional<std::string> notBoolean(const ConfigValue& value, bool& into) {
  if (value.type != Type::Boolean) return "must be true or false, not " + configValueText(value);
  into = value.boolean;
  return std::nullopt;
}

// "~/" at the start of a path in the config file is the home folder, as a shell would make it of
// the same path in a variable.
std::string homeExpanded(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  return std::string(home) + path.substr(1);
}

// The engines the service's file parser takes for PDF files ("pdf-text" it now reads as
// "cloudflare-ai", but still takes).
bool isPdfEngine(std::string_view name) {
  return name == "cloudflare-ai" || name == "mistral-ocr" || name == "native" || name == "pdf-text";
}

std::string shownBoolean(bool value) { return value ? "true" : "false"; }

// An effort level as typed: one the service documents, or "default" for none (empty).
std::optional<std::string> effortLevel(std::string_view value) {
  if (value == "default") return std::string();
  for (std::string_view level : kEffortLevels) {
    if (value == level) return std::string(level);
  }
  return std::nullopt;
}

// A limit in dollars: a positive decimal number ("5", "0.25"), nothing else.
std::optional<double> parseDollars(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (!(value > 0) || value > 1e12) return std::nullopt;
  return value;
}

Result<bool> dollarsFromVariable(std::optional<double>& into, std::string_view variable, std::string_view value) {
  const std::optional<double> dollars = parseDollars(value);
  if (!dollars) {
    return Error::failed(std::string(variable) + " must be a positive number of dollars, not " + quote(value));
  }
  into = dollars;
  return true;
}

std::optional<std::string> dollarsFromConfig(std::optional<double>& into, const ConfigValue& value) {
  if (value.type == Type::Integer && value.integer > 0 && value.integer <= 1000000000000) {
    into = static_cast<double>(value.integer);
    return std::nullopt;
  }
  if (value.type == Type::Float && value.number > 0 && value.number <= 1e12) {
    into = value.number;
    return std::nullopt;
  }
  return "must be a positive number of dollars, not " + configValueText(value);
}

std::string shownDollars(const std::optional<double>& dollars) {
  return dollars ? formatEcma(*dollars) : std::string("none");
}

std::string defaultHistoryFile() {
  const std::string dir = stateDirectory();
  return dir.empty() ? std::string() : dir + "/history";
}

const std::vector<SettingRow> kRows = {
    {"model", "", "-m, --model", "\"openrouter/auto\"", "the model to use when the command line names none", false,
     nullptr,
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (auto wrong = notString(v, false)) return wrong;
       s.model = v.string;
       return std::nullopt;
     },
     [](Settings& s, const std::string& value) { s.model = value; }, [](const Settings& s) { return quote(s.model); }},
    {"system", "", "-s, --system", "\"\"", "the system prompt, sent before the conversation in every request", false,
     nullptr,
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (auto wrong = notString(v, true)) return wrong;
       s.system = v.string;
       return std::nullopt;
     },
     [](Settings& s, const std::string& value) { s.system = value; },
     [](const Settings& s) { return quote(s.system); }},
    {"session_dir", "", "-S, --session-dir", "\".\"", "the folder of /save-session and /load-session", false, nullptr,
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (auto wrong = notString(v, false)) return wrong;
       s.sessionDir = homeExpanded(v.string);
       return std::nullopt;
     },
     [](Settings& s, const std::string& value) { s.sessionDir = value; },
     [](const Settings& s) { return quote(s.sessionDir); }},
    {"wrap_width", "NUSK_WRAP_WIDTH", "", "100",
     "the width replies are wrapped at on a terminal: 20 to 1000, or \"auto\" for the terminal's", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       Result<WrapWidthSetting> width = parseWrapWidth(value);
       if (!width) return width.error();
       s.wrapWidth = *width;
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (v.type == Type::String && v.string == "auto") {
         s.wrapWidth = WrapWidthSetting{true, wrapWidth};
         return std::nullopt;
       }
       if (v.type == Type::Integer && v.integer >= 20 && v.integer <= 1000) {
         s.wrapWidth = WrapWidthSetting{false, static_cast<std::size_t>(v.integer)};
         return std::nullopt;
       }
       return "must be a whole number from 20 to 1000 or \"auto\", not " + configValueText(v);
     },
     nullptr,
     [](const Settings& s) {
       return s.wrapWidth.fromTerminal ? std::string("\"auto\"") : std::to_string(s.wrapWidth.width);
     }},
    {"retries", "NUSK_RETRIES", "", "2", "how many times a request the service turns away is tried again: 0 to 10",
     true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       std::optional<int> count = parseRetryCount(value);
       if (!count) {
         return Error::failed("NUSK_RETRIES must be a whole number from 0 to " + std::to_string(kMaxRetries) +
                              ", not " + quote(value));
       }
       s.retries = *count;
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (v.type != Type::Integer || v.integer < 0 || v.integer > kMaxRetries) {
         return "must be a whole number from 0 to " + std::to_string(kMaxRetries) + ", not " + configValueText(v);
       }
       s.retries = static_cast<int>(v.integer);
       return std::nullopt;
     },
     nullptr, [](const Settings& s) { return std::to_string(s.retries); }},
    {"reasoning", "NUSK_REASONING", "", "true", "show what a reasoning model streams while it thinks", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       if (value != "on" && value != "off")
         return Error::failed("NUSK_REASONING must be on or off, not " + quote(value));
       s.reasoning = value == "on";
       return true;
     },
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.reasoning); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.reasoning); }},
    {"effort", "NUSK_EFFORT", "", "\"default\"",
     "how hard a reasoning model thinks: none, minimal, low, medium, high, xhigh, max, or \"default\" for the model's own",
     true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       std::optional<std::string> level = effortLevel(value);
       if (!level) {
         return Error::failed("NUSK_EFFORT must be none, minimal, low, medium, high, xhigh, max or default, not " +
                              quote(value));
       }
       s.effort = std::move(*level);
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       std::optional<std::string> level = v.type == Type::String ? effortLevel(v.string) : std::nullopt;
       if (!level) {
         return "must be \"none\", \"minimal\", \"low\", \"medium\", \"high\", \"xhigh\", \"max\" or \"default\", not " +
                configValueText(v);
       }
       s.effort = std::move(*level);
       return std::nullopt;
     },
     nullptr, [](const Settings& s) { return quote(s.effort.empty() ? std::string("default") : s.effort); }},
    {"web", "NUSK_WEB", "", "false",
     "let the model search the web (the service's web-search tool) in every chat request", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       if (value != "on" && value != "off") return Error::failed("NUSK_WEB must be on or off, not " + quote(value));
       s.web = value == "on";
       return true;
     },
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.web); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.web); }},
    {"keep", "NUSK_KEEP", "", "true", "keep each conversation of the interactive mode on disk, for /resume", false,
     [](Settings& s, std::string_view value) -> Result<bool> {
       const std::optional<bool> on = onOff(value);
       if (!on) return Error::failed("NUSK_KEEP must be on, off, 1 or 0, not " + quote(value));
       s.keep = *on;
       return true;
     },
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.keep); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.keep); }},
    {"keep_max", "NUSK_KEEP_MAX", "", "100", "how many kept conversations are retained: 1 to 100000", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       std::size_t count = 0;
       auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
       if (ec != std::errc() || ptr != value.data() + value.size() || count < 1 || count > 100000) {
         return Error::failed("NUSK_KEEP_MAX must be a whole number from 1 to 100000, not " + quote(value));
       }
       s.keepMax = count;
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (v.type != Type::Integer || v.integer < 1 || v.integer > 100000) {
         return "must be a whole number from 1 to 100000, not " + configValueText(v);
       }
       s.keepMax = static_cast<std::size_t>(v.integer);
       return std::nullopt;
     },
     nullptr, [](const Settings& s) { return std::to_string(s.keepMax); }},
    {"histfile", "NUSK_HISTFILE", "", "$XDG_STATE_HOME/nusk/history", "the line history file; empty: no history", false,
     [](Settings& s, std::string_view value) -> Result<bool> {
       s.histfile = std::string(value);
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (auto wrong = notString(v, true)) return wrong;
       s.histfile = homeExpanded(v.string);
       return std::nullopt;
     },
     nullptr, [](const Settings& s) { return quote(s.histfile ? *s.histfile : defaultHistoryFile()); }},
    {"stats", "", "", "true", "show the statistics lines after each reply", false, nullptr,
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.stats); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.stats); }},
    {"allow_http", "NUSK_ALLOW_HTTP", "", "false",
     "let the service address be a plain http:// address of any host; the key then crosses it unencrypted", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       const std::optional<bool> on = onOff(value);
       if (!on) return Error::failed("NUSK_ALLOW_HTTP must be on, off, 1 or 0, not " + quote(value));
       s.allowHttp = *on;
       return true;
     },
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.allowHttp); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.allowHttp); }},
    {"pdf_engine", "NUSK_PDF_ENGINE", "", "\"\"",
     "the service's engine for attached PDF files: cloudflare-ai, mistral-ocr, native or pdf-text; empty: the "
     "service's default",
     true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       if (!isPdfEngine(value)) {
         return Error::failed("NUSK_PDF_ENGINE must be cloudflare-ai, mistral-ocr, native or pdf-text, not " +
                              quote(value));
       }
       s.pdfEngine = std::string(value);
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (v.type != Type::String || !(v.string.empty() || isPdfEngine(v.string))) {
         return "must be cloudflare-ai, mistral-ocr, native, pdf-text or empty, not " + configValueText(v);
       }
       s.pdfEngine = v.string;
       return std::nullopt;
     },
     nullptr, [](const Settings& s) { return quote(s.pdfEngine); }},
    {"max_cost", "NUSK_MAX_COST", "", "none",
     "the most one run may spend, in dollars: no request is sent that could pass it", true,
     [](Settings& s, std::string_view value) { return dollarsFromVariable(s.maxCost, "NUSK_MAX_COST", value); },
     [](Settings& s, const ConfigValue& v) { return dollarsFromConfig(s.maxCost, v); }, nullptr,
     [](const Settings& s) { return shownDollars(s.maxCost); }},
    {"max_cost_day", "NUSK_MAX_COST_DAY", "", "none",
     "the most all runs of one local calendar day may spend, in dollars, kept in a ledger in the state folder", true,
     [](Settings& s, std::string_view value) { return dollarsFromVariable(s.maxCostDay, "NUSK_MAX_COST_DAY", value); },
     [](Settings& s, const ConfigValue& v) { return dollarsFromConfig(s.maxCostDay, v); }, nullptr,
     [](const Settings& s) { return shownDollars(s.maxCostDay); }},
    {"cache", "NUSK_CACHE", "", "\"off\"",
     "\"auto\": ask the service to cache the conversation's prompts, where a provider caches only when asked", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       if (value != "auto" && value != "off")
         return Error::failed("NUSK_CACHE must be auto or off, not " + quote(value));
       s.cacheAuto = value == "auto";
       return true;
     },
     [](Settings& s, const ConfigValue& v) -> std::optional<std::string> {
       if (v.type != Type::String || (v.string != "auto" && v.string != "off")) {
         return "must be \"auto\" or \"off\", not " + configValueText(v);
       }
       s.cacheAuto = v.string == "auto";
       return std::nullopt;
     },
     nullptr, [](const Settings& s) { return std::string(s.cacheAuto ? "\"auto\"" : "\"off\""); }},
    {"markdown", "NUSK_MARKDOWN", "", "false",
     "render the Markdown of replies shown on a terminal: styles, lists, tables, links, wrapped by display cells", true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       if (value != "on" && value != "off")
         return Error::failed("NUSK_MARKDOWN must be on or off, not " + quote(value));
       s.markdown = value == "on";
       return true;
     },
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.markdown); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.markdown); }},
    {"hyperlinks", "NUSK_HYPERLINKS", "", "true",
     "make the links of rendered replies and the citations terminal hyperlinks (OSC 8); false by default where TERM "
     "is linux or dumb",
     true,
     [](Settings& s, std::string_view value) -> Result<bool> {
       if (value != "on" && value != "off")
         return Error::failed("NUSK_HYPERLINKS must be on or off, not " + quote(value));
       s.hyperlinks = value == "on";
       return true;
     },
     [](Settings& s, const ConfigValue& v) { return notBoolean(v, s.hyperlinks); }, nullptr,
     [](const Settings& s) { return shownBoolean(s.hyperlinks); }},
};

std::size_t rowIndex(std::string_view key) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].key == key) return i;
  }
  return kRows.size();
}

// The command line's value of a row, empty when not given.
const std::string& commandLineValue(const CommandLineSettings& commandLine, std::string_view key) {
  static const std::string none;
  if (key == "model") return commandLine.model;
  if (key == "system") return commandLine.system;
  if (key == "session_dir") return commandLine.sessionDir;
  return none;
}

}  // namespace

Settings::Settings() : sources(kRows.size()) {}

const SettingSource& Settings::sourceOf(std::string_view key) const { return sources.at(rowIndex(key)); }
SettingSource& Settings::sourceOf(std::string_view key) { return sources.at(rowIndex(key)); }

const std::vector<SettingRow>& settingTable() { return kRows; }

const SettingRow* findSetting(std::string_view key) {
  const std::size_t index = rowIndex(key);
  return index < kRows.size() ? &kRows[index] : nullptr;
}

Result<std::optional<ConfigDocument>> loadConfig(const std::function<const char*(const char*)>& lookup) {
  const std::string path = configFilePath(lookup);
  if (path.empty()) return std::optional<ConfigDocument>();
  return readConfigFile(path);
}

Result<std::string> startModel(const std::optional<ConfigDocument>& config, const CommandLineSettings& commandLine,
                               const Template* chosen) {
  if (!commandLine.model.empty()) return commandLine.model;
  const auto modelOf = [](const ConfigValue& table, const std::string& path) -> std::optional<Result<std::string>> {
    for (const ConfigEntry& entry : table.entries) {
      if (entry.key != "model") continue;
      Settings settings;
      if (auto wrong = findSetting("model")->fromConfig(settings, entry.value)) {
        return Result<std::string>(Error::failed(configErrorAt(path, entry.value, entry.key, *wrong)));
      }
      return Result<std::string>(settings.model);
    }
    return std::nullopt;
  };
  if (chosen) {
    if (auto model = modelOf(chosen->table, chosen->path)) return std::move(*model);
  }
  if (config) {
    if (auto model = modelOf(config->root, config->path)) return std::move(*model);
  }
  return std::string(kDefaultModel);
}

Status applyConfigEntry(Settings& settings, const std::string& path, const ConfigEntry& entry) {
  const std::size_t index = rowIndex(entry.key);
  if (index == kRows.size()) return Error::failed(configError(path, entry.value, entry.key, "unknown key"));
  if (auto wrong = kRows[index].fromConfig(settings, entry.value)) {
    return Error::failed(configError(path, entry.value, entry.key, *wrong));
  }
  settings.sources[index] = SettingSource{SettingSource::Kind::File, path, entry.value.line};
  return ok();
}

Result<Settings> readSettings(const std::optional<ConfigDocument>& config,
                              const std::function<const char*(const char*)>& lookup,
                              const CommandLineSettings& commandLine, const Template* chosen) {
  Settings settings;
  // The Linux console and dumb terminals show the bytes of a hyperlink instead of following it.
  if (const char* term = lookup("TERM");
      term && (std::string_view(term) == "linux" || std::string_view(term) == "dumb")) {
    settings.hyperlinks = false;
  }
  if (config) {
    settings.configPath = config->path;
    for (const ConfigEntry& entry : config->root.entries) {
      if (entry.key == kTemplatesKey && entry.value.type == Type::Table) continue;
      if (entry.key == kTemplatesKey) {
        return Error::failed(configError(config->path, entry.value, entry.key,
                                         "must be a table of templates, not " + configValueText(entry.value)));
      }
      if (Status applied = applyConfigEntry(settings, config->path, entry); !applied) return applied.error();
    }
  }
  const auto fromVariable = [&](std::size_t i) -> Status {
    const SettingRow& row = kRows[i];
    const char* value = lookup(std::string(row.variable).c_str());
    if (!value || (row.emptyIsUnset && !*value)) return ok();
    Result<bool> taken = row.fromVariable(settings, value);
    if (!taken) return taken.error();
    if (*taken) settings.sources[i] = SettingSource{SettingSource::Kind::Variable, {}, 0};
    return ok();
  };
  // A gateway on the user's own network may be meant; allow_http says so.
  const std::size_t allowHttp = rowIndex("allow_http");
  if (Status allowed = fromVariable(allowHttp); !allowed) return allowed.error();
  if (const char* base = lookup("NUSK_OPENROUTER_BASE_URL");
      base && *base && sendsKeyUnencrypted(base) && !settings.allowHttp) {
    return Error::failed(
        "NUSK_OPENROUTER_BASE_URL: http:// sends the key unencrypted; use https:// (plain http is allowed only for "
        "127.0.0.1, ::1 and localhost)");
  }
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].variable.empty() || i == allowHttp) continue;
    if (Status taken = fromVariable(i); !taken) return taken.error();
  }
  // A template is chosen for this run on the command line: it overrides what the file and the
  // environment set up for every run, and the options typed beside it override it.
  if (chosen) {
    for (const ConfigEntry& entry : chosen->table.entries) {
      if (entry.key == "prompt") continue;
      if (Status applied = applyConfigEntry(settings, chosen->path, entry); !applied) return applied.error();
      settings.sourceOf(entry.key).kind = SettingSource::Kind::Template;
    }
    settings.templateName = chosen->name;
  }
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const SettingRow& row = kRows[i];
    if (!row.fromCommandLine) continue;
    const std::string& value = commandLineValue(commandLine, row.key);
    if (value.empty()) continue;
    row.fromCommandLine(settings, value);
    settings.sources[i] = SettingSource{SettingSource::Kind::CommandLine, {}, 0};
  }
  return settings;
}

std::string settingsListing(const Settings& settings) {
  std::string cells;
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const SettingRow& row = kRows[i];
    const SettingSource& source = settings.sources[i];
    cells.append(row.key);
    cells += '\t';
    cells += row.shown(settings);
    cells += '\t';
    switch (source.kind) {
      case SettingSource::Kind::Default: cells += "default"; break;
      case SettingSource::Kind::File: cells += source.file + ":" + std::to_string(source.line); break;
      case SettingSource::Kind::Variable: cells.append(row.variable); break;
      case SettingSource::Kind::Template: cells += "template " + settings.templateName; break;
      case SettingSource::Kind::CommandLine: cells += "command line"; break;
      case SettingSource::Kind::Command: cells += "command"; break;
    }
    cells += '\n';
  }
  return alignColumns(cells, 2);
}

}  // namespace nusk
