// Templates: a prompt and settings kept under a name, as a table [templates.NAME] of the config
// file or as a file templates/NAME.toml in the config file's folder (the same keys: `prompt`,
// and any setting key). Only the template asked for is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config_file.h"

namespace nusk {

struct Template {
  std::string name;
  std::string path;                   // the file it stands in, as errors name it
  ConfigValue table;                  // its keys in the order of the file, `prompt` among them
  std::optional<std::string> prompt;  // none: the template sets only settings
};

// The templates folder: "templates" beside the config file at `configPath`; empty (none) when
// there is no config path.
std::string templatesFolder(const std::string& configPath);

// The names of the templates there are: the tables under `templates` in `config` and the files
// NAME.toml of `folder` (NAME of letters, digits, "_" and "-"), sorted, each once.
std::vector<std::string> templateNames(const std::optional<ConfigDocument>& config, const std::string& folder);

// The template `name`, from [templates.NAME] of `config` or from FOLDER/NAME.toml. Errors:
// "unknown template: NAME", followed by the line "templates: A, B" when there are any; a name in
// both places ("template NAME is defined in both CONFIG:LINE and FILE"); the file's own read and
// syntax errors; a `prompt` that is not a non-empty string ("FILE:LINE: prompt: ...").
Result<Template> findTemplate(const std::optional<ConfigDocument>& config, const std::string& folder,
                              const std::string& name);

// Whether a template's prompt reads standard input ({{input}}).
bool readsInput(std::string_view prompt);

// The prompt to send: `prompt` with {{input}} replaced by `input` and {{args}} by `args`, in one
// pass (what is put in is never looked at again); when `prompt` has no {{args}}, `args` that are
// not empty follow it after an empty line.
std::string fillTemplate(std::string_view prompt, std::string_view args, std::string_view input);

}  // namespace nusk
