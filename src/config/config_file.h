// The config file: where it is, and its TOML text read into plain values. The TOML reader stays
// inside config_file.cpp; what it read is handed out as the standard types below, each value with
// the place in the file it came from, so that an error can name the file and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nusk {

struct ConfigEntry;

// One value of a config file. A table keeps its keys in the order they stand in the file.
struct ConfigValue {
  enum class Type { String, Integer, Float, Boolean, DateTime, Array, Table };
  Type type = Type::Table;
  std::string string;                // String
  std::int64_t integer = 0;          // Integer
  double number = 0;                 // Float
  bool boolean = false;              // Boolean
  std::vector<ConfigEntry> entries;  // Table
  std::size_t line = 0;              // where the value begins, from 1
  std::size_t column = 0;
};

struct ConfigEntry {
  std::string key;
  ConfigValue value;
};

// A config file read whole: its path, as errors name it, and its top-level table.
struct ConfigDocument {
  std::string path;
  ConfigValue root;
};

// The config file: $NUSK_CONFIG when set (empty: none, an empty result), else
// $XDG_CONFIG_HOME/nusk/config.toml when that is an absolute path, else
// $HOME/.config/nusk/config.toml (empty without a home). `lookup` stands for getenv.
std::string configFilePath(const std::function<const char*(const char*)>& lookup);

// Parses TOML text. A syntax error is "PATH:LINE:COLUMN: what is wrong".
Result<ConfigDocument> parseConfig(std::string_view text, const std::string& path);

// Reads and parses the file at `path`: nothing (no error) when there is no file there; an error
// "PATH: why" when it cannot be read or is not a regular file (opening never waits on a FIFO).
Result<std::optional<ConfigDocument>> readConfigFile(const std::string& path);

// A value as a config file would write it, for messages: a string in double quotes (escaped),
// a number or boolean as written, "a table", "an array", "a date".
std::string configValueText(const ConfigValue& value);

// A key as a config file would write it: bare when it can be, else quoted.
std::string configKeyText(std::string_view key);

// "PATH:LINE: KEY: what" for a bad value of a key (KEY as configKeyText writes it).
std::string configError(const std::string& path, const ConfigValue& value, std::string_view key, std::string_view what);
// "PATH:LINE:COLUMN: KEY: what".
std::string configErrorAt(const std::string& path, const ConfigValue& value, std::string_view key,
                          std::string_view what);

}  // namespace nusk
