#include "service/error_hints.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "service/retry.h"

namespace nusk {
namespace {

using nlohmann::json;

// What each availability code the service documents means, in nusk's words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAvailability{{
    {"privacy_restricted", "no endpoint of this model keeps to zero data retention, which nusk always asks for"},
    {"model_not_found", "the service has no model by this name"},
    {"no_endpoints", "no provider serves this model now"},
    {"capacity_exhausted", "every provider of this model is at capacity now"},
    {"region_restricted", "this model is not offered in the region the request comes from"},
    {"free_variant_ended", "the free variant of this model has ended; the model without \":free\" is paid"},
}};

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string stringAt(const json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// "try: A, B" from a list of model identifiers; empty without one.
std::string tryInstead(const json* models) {
  if (!models || !models->is_array()) return {};
  std::string text;
  for (const json& model : *models) {
    std::string id = stringAt(&model);
    if (id.empty()) continue;
    text += text.empty() ? "try: " : ", ";
    text += id;
  }
  return text;
}

// The availability hint of an error object (the value of "error").
std::string availabilityHint(const json& error) {
  const json* availability = member(error, "availability");
  std::string code = stringAt(member(availability ? *availability : json(), "code"));
  if (code.empty()) code = stringAt(member(error, "code"));
  std::string alternatives = tryInstead(availability ? member(*availability, "fallback_models") : nullptr);
  if (alternatives.empty()) alternatives = tryInstead(member(error, "fallback_models"));
  std::string sentence;
  for (const auto& [known, meaning] : kAvailability) {
    if (code == known) sentence = meaning;
  }
  if (sentence.empty()) return availability ? alternatives : "";
  return alternatives.empty() ? sentence : sentence + "; " + alternatives;
}

// The JSON value of `text`, read as leniently as the program's other readers read answers; a
// discarded value when it is none.
json parsed(std::string_view text) {
  if (!jsonDepthWithin(text)) return json(json::value_t::discarded);
  std::string storage;
  return json::parse(lenientJsonText(text, storage), nullptr, false);
}

std::string availabilityHintOf(std::string_view errorJson) {
  const json error = parsed(errorJson);
  return error.is_discarded() ? "" : availabilityHint(error);
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `word` (lower case) first stands in `text`, letter case ignored, from `from`.
std::size_t findIgnoringCase(std::string_view text, std::string_view word, std::size_t from = 0) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < word.size() && lowered(text[i + j]) == word[j]) ++j;
    if (j == word.size()) return i;
  }
  return std::string_view::npos;
}

// The title of a body that is an HTML page, its white space collapsed and the common entities
// read; empty for any other body.
std::string htmlTitle(std::string_view body) {
  while (!body.empty() && (body.front() == ' ' || body.front() == '\n' || body.front() == '\r' || body.front() == '\t'))
    body.remove_prefix(1);
  if (findIgnoringCase(body.substr(0, 15), "<!doctype html") != 0 && findIgnoringCase(body.substr(0, 5), "<html") != 0)
    return {};
  const std::size_t open = findIgnoringCase(body, "<title");
  if (open == std::string_view::npos) return {};
  const std::size_t start = body.find('>', open);
  if (start == std::string_view::npos) return {};
  const std::size_t end = findIgnoringCase(body, "</title", start);
  if (end == std::string_view::npos) return {};
  const std::string_view raw = body.substr(start + 1, end - start - 1);
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}};
  std::string title;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '&') {
      for (const auto& [entity, letter] : kEntities) {
        if (raw.substr(i, entity.size()) == entity) {
          c = letter;
          i += entity.size() - 1;
          break;
        }
      }
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!title.empty() && title.back() != ' ') title += ' ';
    } else {
      title += c;
    }
  }
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

}  // namespace

std::string answerHint(long status, std::string_view body, std::optional<std::chrono::milliseconds> retryAfter) {
  const json answer = parsed(body);
  if (const json* error = answer.is_discarded() ? nullptr : member(answer, "error")) {
    if (std::string hint = availabilityHint(*error); !hint.empty()) return hint;
  }
  if (status == 401) return "the service refused the key (NUSK_OPENROUTER_API_KEY)";
  if (status == 402) return "the account has no credit left";
  if ((status == 429 || status == 503) && retryAfter && *retryAfter > kLongestRetryAfter) {
    return "the service asks to wait " + std::to_string((retryAfter->count() + 500) / 1000) + "s";
  }
  if (std::string title = htmlTitle(body); !title.empty()) return "the service answered with a web page: " + title;
  return {};
}

std::string streamErrorHint(std::string_view errorJson) { return availabilityHintOf(errorJson); }

std::string listFetchHint(std::string_view error) {
  // On one line: an answer's body may hold line breaks.
  std::string line = "the service's model list could not be fetched: ";
  for (char c : error) {
    if (c != '\n' && c != '\r') {
      line += c;
    } else if (line.back() != ' ') {
      line += ' ';
    }
  }
  while (line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace nusk
