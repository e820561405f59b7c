// Model rows from outside the built-in table (the service's lists, as the layer above hands them
// in), looked up and listed like the catalogue, and the conversions that make such rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.h"

namespace nusk {

// A row that holds its own text.
struct ListedRow {
  std::string ID;
  std::string Provider;
  std::optional<double> InputPrice;            // dollars per million input tokens; none when it varies
  std::optional<double> OutputPrice;           // dollars per million output tokens; none when it varies
  std::int64_t ContextLength = 0;              // tokens; 0 when unknown
  std::string_view Type;                       // "text" or "image"
  std::vector<std::string> InputModalities{};  // as the service's row names them; empty when missing
  bool TakesNoTools = false;                   // its parameters are listed, without "tools"
  bool DrawsInChat = false;                    // a text model whose output modalities include "image"
  std::int64_t TopContextLength = 0;           // as ModelInfo's
  std::optional<double> TopInputPrice{};       // as ModelInfo's
  std::optional<double> TopOutputPrice{};
  bool Reasons = false;
  std::optional<std::int64_t> MaxCompletionTokens{};
  bool WritesCache = false;
  std::optional<double> WebSearchPrice{};  // as ModelInfo's
};

// Rows sorted by identifier (byte order), each identifier once.
class ModelList {
 public:
  ModelList() = default;
  // An identifier given more than once keeps its first "image" row, or else its first row. Rows
  // with an empty identifier, or one that is not control-free UTF-8 (isControlFreeUtf8: no C0,
  // DEL or C1 control, no invalid byte), are left out: such a name would reach the terminal
  // through the listings, the prompt and Tab completion. So are identifiers holding U+FFFD, which
  // the lenient reading of a list puts where it held an invalid byte or a lone surrogate.
  explicit ModelList(std::vector<ListedRow> rows);
  ModelList(const ModelList&) = delete;  // the views point into this list's own rows
  ModelList& operator=(const ModelList&) = delete;

  // The row whose ID equals `id` byte for byte, or nullptr. Valid as long as the list.
  const ModelInfo* find(std::string_view id) const;
  std::span<const ModelInfo> rows() const { return views_; }

 private:
  std::vector<ListedRow> owned_;
  std::vector<ModelInfo> views_;
};

// A price in dollars per token, written as a decimal ("0.0000001", also with an exponent), in
// dollars per million tokens: the decimal point moved six places before the text becomes a number,
// so "0.0000001" gives exactly the number nearest to 0.1. None for a negative, unreadable or
// out-of-range price.
std::optional<double> pricePerMillion(std::string_view perToken);

// The maker's display name: the part of `name` before ": " when there is one, else the part of
// `id` before "/" (all of `id` without a "/"); control bytes become spaces.
std::string providerName(std::string_view name, std::string_view id);

}  // namespace nusk
