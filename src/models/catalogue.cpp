#include "models/catalogue.h"

#include <algorithm>
#include <array>

#include "base/columns.h"
#include "base/numbers.h"
#include "models/model_list.h"
#include "models/variants.h"

namespace nusk {
namespace {

constexpr std::array<ModelInfo, 22> kModels{{
    {"anthropic/claude-opus-4.7", "Anthropic", 5, 25, 1000000, "text"},
    {"anthropic/claude-opus-4.8", "Anthropic", 5, 25, 1000000, "text"},
    {"anthropic/claude-opus-5", "Anthropic", 5, 25, 1000000, "text"},
    {"anthropic/claude-sonnet-4.6", "Anthropic", 3, 15, 1000000, "text"},
    {"anthropic/claude-sonnet-5", "Anthropic", 2, 10, 1000000, "text"},
    {"deepseek/deepseek-v4-flash-0731", "DeepSeek", 0.1, 0.2, 1048576, "text"},
    {"deepseek/deepseek-v4-pro", "DeepSeek", 0.435, 0.87, 1048576, "text"},
    {"google/gemini-3.5-flash", "Google", 1.5, 9, 1048576, "text"},
    {"google/gemini-3.6-flash", "Google", 1.5, 7.5, 1000000, "text"},
    {"google/gemma-4-31b-it", "Google", 0.12, 0.35, 262000, "text"},
    {"moonshotai/kimi-k2.6", "Moonshot AI", 0.66, 3.41, 262000, "text"},
    {"moonshotai/kimi-k3", "Moonshot AI", 3, 15, 1000000, "text"},
    {"openai/gpt-5.5", "OpenAI", 5, 30, 1050000, "text"},
    {"openai/gpt-5.6-luna", "OpenAI", 1, 6, 1000000, "text"},
    {"openai/gpt-5.6-terra", "OpenAI", 2.5, 15, 1000000, "text"},
    {"openai/gpt-5.6-sol", "OpenAI", 5, 30, 1000000, "text"},
    {"openrouter/auto", "OpenRouter", 0, 0, 1000000, "text"},
    {"perplexity/sonar", "Perplexity", 1, 1, 127000, "text"},
    {"qwen/qwen3.6-27b", "Alibaba", 0.285, 2.4, 262000, "text"},
    {"z-ai/glm-5.2", "Z.ai", 0.93, 3, 1000000, "text"},
    {"google/gemini-2.5-flash-image", "Google", 0.3, 2.5, 33000, "image"},
    {"google/gemini-3.1-flash-image", "Google", 0.5, 3, 131000, "image"},
}};

std::string price(const ModelInfo& m, const std::optional<double>& value) {
  if (m.ID == kDefaultModel || !value) return "varies";
  std::string text = "$";
  text += formatG(*value);
  return text;
}

std::function<const ModelList*()>& listedSource() {
  static std::function<const ModelList*()> source;
  return source;
}

const ModelInfo* findBuiltIn(std::string_view id) {
  for (const ModelInfo& m : kModels) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char a, char b) { return lowered(a) == lowered(b); }) != text.end();
}

}  // namespace

std::span<const ModelInfo> models() { return kModels; }

void setListedModels(std::function<const ModelList*()> listed) { listedSource() = std::move(listed); }

const ModelList* listedModels() { return listedSource() ? listedSource()() : nullptr; }

const ModelInfo* findModelAsWritten(std::string_view id) {
  if (const ModelInfo* row = findBuiltIn(id)) return row;
  const ModelList* listed = listedModels();
  return listed ? listed->find(id) : nullptr;
}

const ModelInfo* findModel(std::string_view id) {
  if (const ModelInfo* row = findModelAsWritten(id)) return row;
  return findVariant(id, findModelAsWritten);
}

std::string modelsTable() { return modelsTable(kModels); }

std::string modelsTable(std::span<const ModelInfo> rows) {
  std::string cells = "MODEL\tPROVIDER\tTYPE\tINPUT $/1M\tOUTPUT $/1M\tCONTEXT\n";
  for (const ModelInfo& m : rows) {
    for (std::string_view cell : {m.ID, m.Provider, m.Type}) {
      cells.append(cell);
      cells += '\t';
    }
    cells += price(m, m.InputPrice) + '\t' + price(m, m.OutputPrice) + '\t' +
             (m.ContextLength > 0 ? formatInt(m.ContextLength) : "-") + '\n';
  }
  return alignColumns(cells, 2);
}

std::vector<ModelInfo> modelsMatching(std::string_view word) {
  std::vector<ModelInfo> rows;
  for (const ModelInfo& m : kModels) {
    if (containsIgnoringCase(m.ID, word)) rows.push_back(m);
  }
  if (const ModelList* listed = listedModels()) {
    for (const ModelInfo& m : listed->rows()) {
      if (containsIgnoringCase(m.ID, word) && !findBuiltIn(m.ID)) rows.push_back(m);
    }
  }
  return rows;
}

std::vector<std::string> modelNameCompletions() {
  std::vector<std::string> ids;
  const ModelList* listed = listedModels();
  ids.reserve(kModels.size() + (listed ? listed->rows().size() : 0));
  for (const ModelInfo& m : kModels) ids.emplace_back(m.ID);
  if (listed) {
    for (const ModelInfo& m : listed->rows()) {
      if (!findBuiltIn(m.ID)) ids.emplace_back(m.ID);
    }
  }
  return ids;
}

}  // namespace nusk
