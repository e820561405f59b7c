// The config file's reader and the settings table take any text without crashing: a parse, the
// settings read from it, and the "/config" listing of what was read. Every value read has its
// place in the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/settings.h"

namespace {

void checkPlaces(const nusk::ConfigValue& value) {
  if (value.line == 0 || value.column == 0) std::abort();
  for (const nusk::ConfigEntry& entry : value.entries) checkPlaces(entry.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nusk::Result<nusk::ConfigDocument> parsed = nusk::parseConfig(text, "config.toml");
  if (!parsed) {
    if (!parsed.error().message.starts_with("config.toml:")) std::abort();
    return 0;
  }
  checkPlaces(parsed->root);
  nusk::Result<nusk::Settings> settings =
      nusk::readSettings(*parsed, [](const char*) -> const char* { return nullptr; }, {});
  if (settings) (void)nusk::settingsListing(*settings);
  return 0;
}
