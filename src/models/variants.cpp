#include "models/variants.h"

#include <algorithm>
#include <deque>
#include <optional>

namespace nusk {
namespace {

constexpr std::string_view kPreset = "@preset/";

// A row made for an identifier, with the row it was made from (a later list may hold another).
struct MadeRow {
  std::string id;
  const ModelInfo* base = nullptr;
  ModelInfo row;
};

std::deque<MadeRow>& madeRows() {
  static std::deque<MadeRow> rows;
  return rows;
}

// The made row for `id` on `base` with these prices and context, made once.
const ModelInfo* made(std::string_view id, const ModelInfo* base, std::optional<double> input,
                      std::optional<double> output) {
  for (const MadeRow& m : madeRows()) {
    if (m.id == id && m.base == base && m.row.InputPrice == input && m.row.OutputPrice == output) return &m.row;
  }
  MadeRow& m = madeRows().emplace_back();
  m.id = std::string(id);
  m.base = base;
  m.row = ModelInfo{m.id,
                    base ? base->Provider : std::string_view("preset"),
                    input,
                    output,
                    base ? base->ContextLength : 0,
                    base ? base->Type : std::string_view("text"),
                    base ? base->InputModalities : std::span<const std::string>()};
  return &m.row;
}

bool changesEndpoint(std::string_view suffix) {
  return suffix == ":nitro" || suffix == ":floor" || suffix == ":exacto";
}

// The suffix `id` ends with, or an empty view.
std::string_view suffixOf(std::string_view id) {
  for (std::string_view suffix : kVariantSuffixes) {
    if (id.size() > suffix.size() && id.ends_with(suffix)) return suffix;
  }
  return {};
}

const ModelInfo* variantOf(std::string_view id, const ModelInfo* (*exact)(std::string_view)) {
  const std::string_view suffix = suffixOf(id);
  if (suffix.empty()) return nullptr;
  const ModelInfo* base = exact(id.substr(0, id.size() - suffix.size()));
  if (!base) return nullptr;
  if (changesEndpoint(suffix)) return made(id, base, std::nullopt, std::nullopt);
  return made(id, base, base->InputPrice, base->OutputPrice);
}

// A preset's name: letters, digits, ".", "_" and "-".
bool isPresetName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

const ModelInfo* findVariant(std::string_view id, const ModelInfo* (*exact)(std::string_view)) {
  const std::size_t preset = id.find(kPreset);
  if (preset == std::string_view::npos) return variantOf(id, exact);
  if (!isPresetName(id.substr(preset + kPreset.size()))) return nullptr;
  if (preset == 0) return made(id, nullptr, std::nullopt, std::nullopt);
  const std::string_view model = id.substr(0, preset);
  const ModelInfo* base = exact(model);
  if (!base) base = variantOf(model, exact);
  return base ? made(id, base, std::nullopt, std::nullopt) : nullptr;
}

bool modelAsksForWebSearch(std::string_view id) { return id.size() > 7 && id.ends_with(":online"); }

std::string modelForRequest(std::string_view id) {
  if (modelAsksForWebSearch(id)) id.remove_suffix(std::string_view(":online").size());
  return std::string(id);
}

std::vector<std::string> variantCompletions(std::string_view typed, const ModelInfo* (*exact)(std::string_view)) {
  const std::size_t colon = typed.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view base = typed.substr(0, colon);
  if (!exact(base)) return {};
  std::vector<std::string> names;
  names.reserve(kVariantSuffixes.size());
  for (std::string_view suffix : kVariantSuffixes) names.push_back(std::string(base) + std::string(suffix));
  return names;
}

}  // namespace nusk
