#include "model_cache/service_models.h"

#include <algorithm>
#include <ctime>

#include "model_cache/cache_file.h"
#include "service/endpoint.h"

namespace nusk {
namespace {

std::int64_t secondsNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

ListedRow listedRow(const ListedModel& model, std::string_view type) {
  ListedRow row;
  row.ID = model.ID;
  row.Provider = providerName(model.Name, model.ID);
  if (model.PromptPrice) row.InputPrice = pricePerMillion(*model.PromptPrice);
  if (model.CompletionPrice) row.OutputPrice = pricePerMillion(*model.CompletionPrice);
  row.ContextLength = model.ContextLength.value_or(0);
  row.Type = type;
  if (model.InputModalities) row.InputModalities = *model.InputModalities;
  if (const auto& parameters = model.SupportedParameters) {
    row.TakesNoTools = std::find(parameters->begin(), parameters->end(), "tools") == parameters->end();
    // The model thinks before it answers.
    row.Reasons = std::find(parameters->begin(), parameters->end(), "reasoning") != parameters->end();
  }
  if (const auto& output = model.OutputModalities; output && type == "text") {
    row.DrawsInChat = std::find(output->begin(), output->end(), "image") != output->end();
  }
  row.TopContextLength = model.TopContextLength.value_or(0);
  row.MaxCompletionTokens = model.MaxCompletionTokens;
  // A tier's price that cannot be read leaves the row's own price varying: no bound can hold then.
  if (model.TierPromptPrice) {
    row.TopInputPrice = pricePerMillion(*model.TierPromptPrice);
    if (!row.TopInputPrice) row.InputPrice.reset();
  }
  if (model.TierCompletionPrice) {
    row.TopOutputPrice = pricePerMillion(*model.TierCompletionPrice);
    if (!row.TopOutputPrice) row.OutputPrice.reset();
  }
  // A price for writing the cache, above zero: the provider caches what a request asks it to.
  if (model.CacheWritePrice) {
    const std::optional<double> price = pricePerMillion(*model.CacheWritePrice);
    row.WritesCache = price && *price > 0;
  }
  // Dollars per search, as the list gives it: the per-million reading scaled back. Most rows give
  // "0", the price of a search the model itself does not make: the engine's searches still cost.
  if (model.WebSearchPrice) {
    const std::optional<double> price = pricePerMillion(*model.WebSearchPrice);
    if (price && *price > 0) row.WebSearchPrice = *price / 1e6;
  }
  return row;
}

}  // namespace

std::vector<ListedRow> listedRows(const ModelLists& lists) {
  std::vector<ListedRow> rows;
  rows.reserve(lists.Text.size() + lists.Image.size());
  for (const ListedModel& model : lists.Image) rows.push_back(listedRow(model, "image"));
  for (const ListedModel& model : lists.Text) rows.push_back(listedRow(model, "text"));
  return rows;
}

ServiceModels::ServiceModels(std::string apiKey) : apiKey_(std::move(apiKey)) {}

void ServiceModels::joinCatalogue() {
  setListedModels([this] { return list(); });
}

const ModelList* ServiceModels::list() {
  if (!cacheRead_) {
    cacheRead_ = true;
    // A cache that cannot be read is as good as none: the next fetch writes a new one.
    Result<std::string> path = modelCachePath();
    if (path) {
      Result<CachedModelLists> cache = readModelCache(*path);
      if (cache && cache->Base == withoutUserInfo(serviceBaseURL()))
        use(cache->Lists, cache->FetchedAt, cache->Complete);
    }
  }
  return list_.get();
}

bool ServiceModels::isFresh() { return list() != nullptr && complete_ && isFreshModelCache(fetchedAt_, secondsNow()); }

void ServiceModels::use(const ModelLists& lists, std::int64_t fetchedAt, bool complete) {
  if (list_) retired_.push_back(std::move(list_));
  list_ = std::make_unique<ModelList>(listedRows(lists));
  fetchedAt_ = fetchedAt;
  complete_ = complete;
}

Result<const ModelInfo*> ServiceModels::choose(std::string_view id, CancelToken& cancel, const Note& note,
                                               std::optional<Error>* fetchFailed) {
  if (const ModelInfo* row = findModel(id)) return row;
  if (isFresh()) return static_cast<const ModelInfo*>(nullptr);
  Status fetched = ensureFresh(cancel, note);
  if (!fetched && fetched.error().kind == Error::Kind::Cancelled) return fetched.error();
  const ModelInfo* row = findModel(id);
  if (!row && !fetched && fetchFailed) *fetchFailed = fetched.error();
  return row;
}

Status ServiceModels::ensureFresh(CancelToken& cancel, const Note& note) {
  if (isFresh()) return ok();
  Result<ModelLists> fetched = refresh(cancel, note);
  if (!fetched) return fetched.error();
  return ok();
}

Result<ModelLists> ServiceModels::refresh(CancelToken& cancel, const Note& note) {
  if (shown_) shown_(true);
  Result<ModelLists> fetched = fetchModelLists(cancel, apiKey_, kModelListFetchLimitMs);
  if (shown_) shown_(false);
  if (!fetched) return fetched.error();
  // Read first (if not yet), so that the old cache cannot later replace what was just fetched.
  (void)list();
  // Without the user-info part: the file must hold no password.
  CachedModelLists cache{withoutUserInfo(serviceBaseURL()), secondsNow(), *fetched};
  use(cache.Lists, cache.FetchedAt);
  Result<std::string> path = modelCachePath();
  Status written = path ? writeModelCache(*path, cache) : Status(path.error());
  if (!written && note) note("cannot save the model list: " + written.error().message);
  return fetched;
}

}  // namespace nusk
