#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

// The TOML reader, used only here: header-only, without exceptions (a parse returns its error)
// and without its writers.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "base/quote.h"
#include "sys/io.h"
#include "sys/private_files.h"
#include "sys/unique_fd.h"

namespace nusk {
namespace {

void placeOf(const toml::source_region& region, ConfigValue& value) {
  value.line = region.begin.line;
  value.column = region.begin.column;
}

ConfigValue convert(const toml::node& node);

void convertTable(const toml::table& table, ConfigValue& into) {
  into.type = ConfigValue::Type::Table;
  for (const auto& [key, node] : table) {
    ConfigEntry entry{std::string(key.str()), convert(node)};
    if (entry.value.line == 0) placeOf(key.source(), entry.value);
    into.entries.push_back(std::move(entry));
  }
  // The reader keeps a table's keys sorted; errors are told in the order of the file.
  std::stable_sort(into.entries.begin(), into.entries.end(), [](const ConfigEntry& a, const ConfigEntry& b) {
    return a.value.line != b.value.line ? a.value.line < b.value.line : a.value.column < b.value.column;
  });
}

ConfigValue convert(const toml::node& node) {
  ConfigValue value;
  placeOf(node.source(), value);
  switch (node.type()) {
    case toml::node_type::table: convertTable(*node.as_table(), value); break;
    case toml::node_type::array: value.type = ConfigValue::Type::Array; break;
    case toml::node_type::string:
      value.type = ConfigValue::Type::String;
      value.string = node.as_string()->get();
      break;
    case toml::node_type::integer:
      value.type = ConfigValue::Type::Integer;
      value.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      value.type = ConfigValue::Type::Float;
      value.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      value.type = ConfigValue::Type::Boolean;
      value.boolean = node.as_boolean()->get();
      break;
    default: value.type = ConfigValue::Type::DateTime; break;
  }
  return value;
}

// Where the TOML reader would ask whether a character outside ASCII is white space: outside strings
// and comments (a quote counts as the start of a string only where one may begin: the reader scans
// a bare value on across a quote), after a backslash in a multi-line basic string, and after a
// line-ending backslash's white space there. Its answer for most such characters (é among them) is undefined behaviour
// in the packaged version, so the text is refused at that place before the reader sees it (outside strings and comments
// TOML allows no such character anyway). The error is "LINE:COLUMN: what".
std::optional<std::string> outsideAsciiWhereUnsafe(std::string_view text) {
  enum class In { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  In in = In::Plain;
  std::size_t line = 1;
  std::size_t column = 1;           // in characters, as the reader counts
  bool afterLineBackslash = false;  // in a multi-line basic string, trimming after "\" at a line end
  char before = '\n';               // outside strings: the last character that is not a space or tab
  bool scanning = false;            // outside strings: within a number, date or time
  bool afterEquals = false;         // outside strings: a "=" earlier on the line
  int arrays = 0;                   // outside strings: open arrays of values
  const auto at = [&](std::string_view what) {
    return std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(what);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::string_view rest = text.substr(i);
    if (c >= 0x80 && (c & 0xC0) != 0x80) {
      if (in == In::Plain) return at("characters outside ASCII are allowed only in strings and comments");
      if (afterLineBackslash) return at("characters outside ASCII cannot follow a line-ending backslash");
    }
    switch (in) {
      case In::Plain: {
        // A number, date or time is scanned to its end (white space, "]", "}", "," or "#") before it
        // is judged: a quote within it opens nothing.
        const bool terminator =
            c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
        if (scanning && terminator) scanning = false;
        const bool valueHere =
            (afterEquals || arrays > 0) && (before == '=' || before == '[' || before == ',' || before == '{');
        const bool mayOpen = !scanning && (before == '\n' || before == '=' || before == '[' || before == ',' ||
                                           before == '{' || before == '.');
        if (!scanning && valueHere && ((c >= '0' && c <= '9') || c == '+' || c == '-')) scanning = true;
        if (c == '=') afterEquals = true;
        if (c == '[' && (afterEquals || arrays > 0) && !scanning) ++arrays;
        if (c == ']' && arrays > 0) --arrays;
        if (c == '\n') afterEquals = false;
        if (c != ' ' && c != '\t') before = static_cast<char>(c);
        if (scanning) break;
        if (c == '#') {
          in = In::Comment;
        } else if ((c != '"' && c != '\'') || !mayOpen) {
          // not the start of a string
        } else if (rest.starts_with("\"\"\"")) {
          in = In::MultiBasic;
          i += 2;
          column += 2;
        } else if (rest.starts_with("'''")) {
          in = In::MultiLiteral;
          i += 2;
          column += 2;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        }
        break;
      }
      case In::Comment:
        if (c == '\n') {
          in = In::Plain;
          before = '\n';
          afterEquals = false;
        }
        break;
      case In::Basic:
        if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80 && text[i + 1] != '\n') {
          ++i;
          ++column;
        } else if (c == '"') {
          in = In::Plain;
        } else if (c == '\n') {
          in = In::Plain;
          before = '\n';
          afterEquals = false;
        }
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Plain;
        if (c == '\n') {
          before = '\n';
          afterEquals = false;
        }
        break;
      case In::MultiBasic:
        if (afterLineBackslash && c != ' ' && c != '\t' && c != '\r' && c != '\n') afterLineBackslash = false;
        if (c == '\\' && i + 1 < text.size()) {
          const unsigned char next = static_cast<unsigned char>(text[i + 1]);
          if (next >= 0x80) {
            ++column;
            return at("characters outside ASCII cannot follow a backslash");
          }
          if (next == ' ' || next == '\t' || next == '\r' || next == '\n') afterLineBackslash = true;
          if (next != '\n') {
            ++i;
            ++column;
          }
        } else if (rest.starts_with("\"\"\"")) {
          in = In::Plain;
          i += 2;
          column += 2;
        }
        break;
      case In::MultiLiteral:
        if (rest.starts_with("'''")) {
          in = In::Plain;
          i += 2;
          column += 2;
        }
        break;
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::nullopt;
}

bool isBareKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::string configFilePath(const std::function<const char*(const char*)>& lookup) {
  if (const char* named = lookup("NUSK_CONFIG")) return named;
  const std::string dir = userFolder("XDG_CONFIG_HOME", ".config", lookup);
  return dir.empty() ? dir : dir + "/config.toml";
}

Result<ConfigDocument> parseConfig(std::string_view text, const std::string& path) {
  if (std::optional<std::string> unsafe = outsideAsciiWhereUnsafe(text)) return Error::failed(path + ":" + *unsafe);
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return Error::failed(path + ":" + std::to_string(error.source().begin.line) + ":" +
                         std::to_string(error.source().begin.column) + ": " + std::string(error.description()));
  }
  ConfigDocument document{path, {}};
  convertTable(parsed.table(), document.root);
  document.root.line = 1;
  document.root.column = 1;
  return document;
}

Result<std::optional<ConfigDocument>> readConfigFile(const std::string& path) {
  // Not blocking: a FIFO in the file's place is refused, not waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.isOpen()) {
    if (errno == ENOENT) return std::optional<ConfigDocument>();
    return systemError(path, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return systemError(path, errno);
  if (!S_ISREG(status.st_mode)) {
    // The null device is the usual way to say "no settings" (NUSK_CONFIG=/dev/null): an empty file.
    struct stat null {};
    const bool isNull = S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
                        status.st_rdev == null.st_rdev;
    if (!isNull) return Error::failed(path + ": not a regular file");
    return std::optional<ConfigDocument>();
  }
  Result<std::string> text = readToEnd(fd.get(), path);
  if (!text) return text.error();
  Result<ConfigDocument> parsed = parseConfig(*text, path);
  if (!parsed) return parsed.error();
  return std::optional<ConfigDocument>(std::move(parsed.value()));
}

std::string configValueText(const ConfigValue& value) {
  switch (value.type) {
    case ConfigValue::Type::String: return quote(value.string);
    case ConfigValue::Type::Integer: return std::to_string(value.integer);
    case ConfigValue::Type::Float: {
      char digits[64];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.number);
      std::string text(digits, ec == std::errc() ? end : digits);
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // as TOML writes a float
      return text;
    }
    case ConfigValue::Type::Boolean: return value.boolean ? "true" : "false";
    case ConfigValue::Type::DateTime: return "a date";
    case ConfigValue::Type::Array: return "an array";
    case ConfigValue::Type::Table: return "a table";
  }
  return {};
}

std::string configKeyText(std::string_view key) { return isBareKey(key) ? std::string(key) : quote(key); }

std::string configError(const std::string& path, const ConfigValue& value, std::string_view key,
                        std::string_view what) {
  return path + ":" + std::to_string(value.line) + ": " + configKeyText(key) + ": " + std::string(what);
}

std::string configErrorAt(const std::string& path, const ConfigValue& value, std::string_view key,
                          std::string_view what) {
  return path + ":" + std::to_string(value.line) + ":" + std::to_string(value.column) + ": " + configKeyText(key) +
         ": " + std::string(what);
}

}  // namespace nusk
