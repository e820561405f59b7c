#include "config/templates.h"

#include <algorithm>

#include "config/settings.h"
#include "sys/io.h"

namespace nusk {
namespace {

constexpr std::string_view kInput = "{{input}}";
constexpr std::string_view kArgs = "{{args}}";

// A name that can stand in a file name as it is: no "/", no leading ".", nothing to escape.
bool isFileName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

const ConfigValue* templatesTable(const std::optional<ConfigDocument>& config) {
  if (!config) return nullptr;
  for (const ConfigEntry& entry : config->root.entries) {
    if (entry.key == kTemplatesKey && entry.value.type == ConfigValue::Type::Table) return &entry.value;
  }
  return nullptr;
}

std::string unknownTemplate(const std::optional<ConfigDocument>& config, const std::string& folder,
                            const std::string& name) {
  std::string message = "unknown template: " + name;
  const std::vector<std::string> names = templateNames(config, folder);
  for (std::size_t i = 0; i < names.size(); ++i) message += (i == 0 ? "\ntemplates: " : ", ") + names[i];
  return message;
}

}  // namespace

std::string templatesFolder(const std::string& configPath) {
  if (configPath.empty()) return {};
  const std::size_t slash = configPath.rfind('/');
  if (slash == std::string::npos) return "templates";
  return configPath.substr(0, slash + 1) + "templates";
}

std::vector<std::string> templateNames(const std::optional<ConfigDocument>& config, const std::string& folder) {
  std::vector<std::string> names;
  if (const ConfigValue* tables = templatesTable(config)) {
    for (const ConfigEntry& entry : tables->entries) names.push_back(entry.key);
  }
  if (!folder.empty()) {
    if (Result<std::vector<std::string>> entries = directoryEntries(folder)) {
      for (const std::string& file : *entries) {
        if (!file.ends_with(".toml")) continue;
        std::string name = file.substr(0, file.size() - 5);
        if (isFileName(name)) names.push_back(std::move(name));
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<Template> findTemplate(const std::optional<ConfigDocument>& config, const std::string& folder,
                              const std::string& name) {
  std::optional<Template> found;
  if (const ConfigValue* tables = templatesTable(config)) {
    for (const ConfigEntry& entry : tables->entries) {
      if (entry.key != name) continue;
      if (entry.value.type != ConfigValue::Type::Table) {
        return Error::failed(config->path + ":" + std::to_string(entry.value.line) + ": " + std::string(kTemplatesKey) +
                             "." + configKeyText(name) + ": must be a table, not " + configValueText(entry.value));
      }
      found = Template{name, config->path, entry.value, std::nullopt};
    }
  }
  if (!folder.empty() && isFileName(name)) {
    const std::string path = folder + "/" + name + ".toml";
    Result<std::optional<ConfigDocument>> file = readConfigFile(path);
    if (!file) return file.error();
    if (*file && found) {
      return Error::failed("template " + name + " is defined in both " + found->path + ":" +
                           std::to_string(found->table.line) + " and " + path);
    }
    if (*file) found = Template{name, path, std::move((*file)->root), std::nullopt};
  }
  if (!found) return Error::failed(unknownTemplate(config, folder, name));
  for (const ConfigEntry& entry : found->table.entries) {
    if (entry.key != "prompt") continue;
    if (entry.value.type != ConfigValue::Type::String || entry.value.string.empty()) {
      return Error::failed(configError(found->path, entry.value, entry.key,
                                       "must be a non-empty string, not " + configValueText(entry.value)));
    }
    found->prompt = entry.value.string;
  }
  return std::move(*found);
}

bool readsInput(std::string_view prompt) { return prompt.find(kInput) != std::string_view::npos; }

std::string fillTemplate(std::string_view prompt, std::string_view args, std::string_view input) {
  std::string filled;
  bool argsPlaced = false;
  std::size_t at = 0;
  while (at < prompt.size()) {
    const std::size_t next = prompt.find("{{", at);
    if (next == std::string_view::npos) break;
    filled.append(prompt.substr(at, next - at));
    const std::string_view rest = prompt.substr(next);
    if (rest.starts_with(kInput)) {
      filled.append(input);
      at = next + kInput.size();
    } else if (rest.starts_with(kArgs)) {
      filled.append(args);
      argsPlaced = true;
      at = next + kArgs.size();
    } else {
      filled += '{';
      at = next + 1;
    }
  }
  if (at < prompt.size()) filled.append(prompt.substr(at));
  if (!argsPlaced && !args.empty()) {
    filled += "\n\n";
    filled.append(args);
  }
  return filled;
}

}  // namespace nusk
