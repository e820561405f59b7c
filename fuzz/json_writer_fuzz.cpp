// Whatever the parser accepts, the writer's output parses back and writes the same again; any bytes
// are written as a string exactly as the character-at-a-time writer wrote them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "testing/json_string_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Every string too: arbitrary bytes, invalid UTF-8 included.
  std::string encoded;
  nusk::appendJsonString(encoded, text);
  if (nlohmann::json::parse(encoded, nullptr, false).is_discarded()) std::abort();
  std::string reference;
  nusk::testing::appendJsonStringByCharacter(reference, text);
  if (encoded != reference) std::abort();

  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  std::string once;
  nusk::JsonWriter(once).value(value);
  nlohmann::json back = nlohmann::json::parse(once, nullptr, false);
  if (back.is_discarded()) std::abort();
  std::string twice;
  nusk::JsonWriter(twice).value(back);
  if (once != twice) std::abort();
  return 0;
}
