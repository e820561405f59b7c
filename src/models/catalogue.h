// The built-in model catalogue: lookup, listing and the grouped integer form used by listings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

struct ModelInfo {
  std::string_view ID;
  std::string_view Provider;
  double InputPrice;   // dollars per million input tokens
  double OutputPrice;  // dollars per million output tokens
  std::int64_t ContextLength;
  std::string_view Type;  // "text" or "image"
};

inline constexpr std::string_view kDefaultModel = "openrouter/auto";

// The catalogue in listing order.
std::span<const ModelInfo> models();

// The row whose ID equals `id` byte for byte, or nullptr.
const ModelInfo* findModel(std::string_view id);

// The catalogue table as printed by showModels.
std::string modelsTable();
void showModels();

// Decimal with "," between groups of three digits: -1234567 -> "-1,234,567".
std::string formatInt(std::int64_t n);

// A new list of every model ID in catalogue order.
std::vector<std::string> modelNameCompletions();

}  // namespace nusk
