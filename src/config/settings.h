// The settings: one table of rows (config key, environment variable, command-line option, check,
// default, one line of documentation), from which start-up builds one value in layers, each
// overriding the one before: built-in default < config file < environment < command line.
// Nothing else reads a setting from the environment; the value is passed down from here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config_file.h"
#include "config/templates.h"
#include "models/catalogue.h"
#include "service/retry.h"
#include "term/wrap_width.h"

namespace nusk {

// Where a setting's value came from. `Template`: the template chosen with -t; `Command`: a slash
// command of the interactive mode.
struct SettingSource {
  enum class Kind { Default, File, Variable, Template, CommandLine, Command };
  Kind kind = Kind::Default;
  std::string file;      // for File and Template: the config file or the template's file
  std::size_t line = 0;  // for File and Template
};

struct Settings {
  std::string model{kDefaultModel};
  std::string system;  // empty: no system prompt
  std::string sessionDir = ".";
  WrapWidthSetting wrapWidth;
  int retries = kDefaultRetries;  // further tries of a request turned away
  bool reasoning = true;          // show what a model streams while it thinks
  std::string effort;             // how hard a reasoning model thinks (kEffortLevels); empty: the model's default
  bool web = false;               // the web-search tool with every chat request
  bool keep = true;               // keep each interactive conversation on disk
  std::size_t keepMax = 100;      // how many kept conversations are retained
  // The line history file named by the user (empty: none); unset: "history" in the state folder.
  std::optional<std::string> histfile;
  bool stats = true;       // the statistics lines after each reply
  bool allowHttp = false;  // a plain http:// service address to any host
  std::string pdfEngine;   // the service's engine for PDF files; empty: the service's default
  // Spending limits in dollars: for one run, and for one local calendar day across runs. None: no
  // limit (and no ledger of the day).
  std::optional<double> maxCost;
  std::optional<double> maxCostDay;
  // "auto": the conversation's requests ask the service to cache their prompt; "off": as before.
  bool cacheAuto = false;
  bool markdown = false;   // replies on a terminal rendered from their Markdown
  bool hyperlinks = true;  // OSC 8 links in rendered replies; the default is false where TERM is linux or dumb

  std::string configPath;              // the config file the values came from, empty for none
  std::string templateName;            // the template chosen with -t, empty for none
  std::vector<SettingSource> sources;  // one per row of settingTable(), in its order

  Settings();
  // The source of the row with `key`.
  const SettingSource& sourceOf(std::string_view key) const;
  SettingSource& sourceOf(std::string_view key);
};

// The options of the command line that are settings; empty means not given.
struct CommandLineSettings {
  std::string model;
  std::string system;
  std::string sessionDir;
};

struct SettingRow {
  std::string_view key;          // in the config file, and in "/config"
  std::string_view variable;     // "" when none
  std::string_view option;       // "-m, --model", or "" when none
  std::string_view defaultText;  // as the documentation shows it
  std::string_view doc;          // one line, as the README's and the manual's tables hold it
  // A variable's value into `settings`: true when taken, false when the value leaves the layer
  // below as it is; the error is the whole line ("NUSK_X must be ..."). An empty variable keeps
  // the layer below when `emptyIsUnset`.
  bool emptyIsUnset;
  Result<bool> (*fromVariable)(Settings& settings, std::string_view value);
  // A config value into `settings`; the error is what is wrong ("must be ..."), without the place.
  std::optional<std::string> (*fromConfig)(Settings& settings, const ConfigValue& value);
  // The option's value (not empty) into `settings`; null when the row has no option.
  void (*fromCommandLine)(Settings& settings, const std::string& value);
  // The value as a config file would write it, for "/config".
  std::string (*shown)(const Settings& settings);
};

// Every setting, in the order "/config" lists them.
const std::vector<SettingRow>& settingTable();

// The row of `key`, or null.
const SettingRow* findSetting(std::string_view key);

// The key of the config file that holds the templates, a table of its own that is not a setting.
inline constexpr std::string_view kTemplatesKey = "templates";

// The config file of configFilePath, read and parsed: none when there is no file (or
// NUSK_CONFIG is empty); the error names the file (with line and column for a syntax error).
Result<std::optional<ConfigDocument>> loadConfig(const std::function<const char*(const char*)>& lookup);

// The model for this run: the command line's, else the chosen template's `model`, else the config
// file's, else the default. A bad `model` is "PATH:LINE:COLUMN: model: what is wrong".
Result<std::string> startModel(const std::optional<ConfigDocument>& config, const CommandLineSettings& commandLine,
                               const Template* chosen = nullptr);

// One entry of a config table applied to `settings` as a config value of `path` (a template's
// keys go through here too). The error is "PATH:LINE: KEY: what is wrong"; an unknown key is one.
Status applyConfigEntry(Settings& settings, const std::string& path, const ConfigEntry& entry);

// Every layer: the defaults, the config file's keys (any bad or unknown one an error naming the
// file and the line; `templates` left to the templates' reader when it is a table), the
// variables (through `lookup`, which stands for getenv; today's texts for a bad value), the keys
// of the `chosen` template but its `prompt` (checked as the config file's), the command line. The service address
// (NUSK_OPENROUTER_BASE_URL) is checked here too, before the other variables: plain http:// to a host that is not
// loopback is refused unless allow_http.
Result<Settings> readSettings(const std::optional<ConfigDocument>& config,
                              const std::function<const char*(const char*)>& lookup,
                              const CommandLineSettings& commandLine, const Template* chosen = nullptr);

// "/config": each setting, its value and where it came from, in aligned columns, one a line.
std::string settingsListing(const Settings& settings);

}  // namespace nusk
