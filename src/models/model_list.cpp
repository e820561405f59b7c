#include "models/model_list.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace nusk {

ModelList::ModelList(std::vector<ListedRow> rows) : owned_(std::move(rows)) {
  // U+FFFD is what a lenient reading makes of an invalid byte or a lone surrogate: an identifier
  // damaged so cannot be asked for by its real name.
  std::erase_if(owned_, [](const ListedRow& row) {
    return row.ID.empty() || !isControlFreeUtf8(row.ID) || row.ID.find("\xef\xbf\xbd") != std::string::npos;
  });
  // Stable, so that among rows with one identifier the earlier one comes first.
  std::stable_sort(owned_.begin(), owned_.end(), [](const ListedRow& a, const ListedRow& b) { return a.ID < b.ID; });
  std::vector<ListedRow> kept;
  kept.reserve(owned_.size());
  for (ListedRow& row : owned_) {
    if (!kept.empty() && kept.back().ID == row.ID) {
      if (kept.back().Type != "image" && row.Type == "image") kept.back() = std::move(row);
      continue;
    }
    kept.push_back(std::move(row));
  }
  owned_ = std::move(kept);
  views_.reserve(owned_.size());
  for (const ListedRow& row : owned_) {
    views_.push_back(ModelInfo{row.ID, row.Provider, row.InputPrice, row.OutputPrice, row.ContextLength, row.Type,
                               row.InputModalities, row.TakesNoTools, row.DrawsInChat, row.TopContextLength,
                               row.MaxCompletionTokens, row.WritesCache, row.TopInputPrice, row.TopOutputPrice,
                               row.Reasons, row.WebSearchPrice});
  }
}

const ModelInfo* ModelList::find(std::string_view id) const {
  auto it = std::lower_bound(views_.begin(), views_.end(), id,
                             [](const ModelInfo& row, std::string_view key) { return row.ID < key; });
  return it != views_.end() && it->ID == id ? &*it : nullptr;
}

std::optional<double> pricePerMillion(std::string_view perToken) {
  std::string_view text = perToken;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The digits of the decimal without its point, and the power of ten they are to be scaled by.
  std::string digits;
  long long exponent = 6;
  std::size_t i = 0;
  bool sawPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (sawPoint) --exponent;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    long long written = 0;
    std::string_view rest = text.substr(i + 1);
    // One sign at most: from_chars would take the "-" of "+-7".
    const bool plus = !rest.empty() && rest.front() == '+';
    if (plus) rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), written);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || (plus && rest.front() == '-') ||
        written > 100000 || written < -100000) {
      return std::nullopt;
    }
    exponent += written;
  }
  // The text "DIGITSeEXPONENT" is read once, so the one rounding is that of reading a decimal.
  const std::string scaled = digits + "e" + std::to_string(exponent);
  double value = 0;
  auto [end, ec] = std::from_chars(scaled.data(), scaled.data() + scaled.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero is zero; too large is no price.
    if (digits.find_first_not_of('0') == std::string::npos || exponent < 0) return 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || end != scaled.data() + scaled.size() || !std::isfinite(value)) return std::nullopt;
  if (value == 0) return 0.0;
  if (negative) return std::nullopt;
  return value;
}

std::string providerName(std::string_view name, std::string_view id) {
  const std::size_t colon = name.find(": ");
  std::string provider(colon != std::string_view::npos && colon > 0 ? name.substr(0, colon)
                                                                    : id.substr(0, id.find('/')));
  // Control bytes would break the table's columns.
  for (char& c : provider) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return provider;
}

}  // namespace nusk
