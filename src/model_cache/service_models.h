// The service's model lists as this process knows them, joined to the catalogue's lookups: the
// cache file is read the first time a lookup needs it, and the lists are fetched (and the cache
// rewritten) when the cache is missing, comes from another service address, is a day old, or
// was written without a field this program keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/catalogue.h"
#include "models/model_list.h"
#include "service/model_lists.h"
#include "sys/cancel.h"

namespace nusk {

// At most this long for both lists together, so that choosing a model never waits long.
inline constexpr long kModelListFetchLimitMs = 5000;

// The rows of the two lists in the catalogue's form; an identifier in both is an image model.
std::vector<ListedRow> listedRows(const ModelLists& lists);

class ServiceModels {
 public:
  // Receives one line (without its line end) when the cache cannot be written.
  using Note = std::function<void(const std::string&)>;

  // `apiKey` goes with the fetches when isSendableKey accepts it.
  explicit ServiceModels(std::string apiKey);
  ServiceModels(const ServiceModels&) = delete;
  ServiceModels& operator=(const ServiceModels&) = delete;

  // Makes findModel, the listings and the completions ask these lists after the built-in rows.
  void joinCatalogue();

  // The lists as a ModelList: the cache file's, read on the first call (an old one too, but not
  // one from another address), or the lists fetched since. nullptr when there are none.
  const ModelList* list();

  // The row for `id`: a built-in row, else a listed row; when neither has it and the lists are
  // missing or old, after fetching them. nullptr when the identifier is unknown, also after a
  // failed fetch, whose error then goes to `fetchFailed` when one is given; an error only when
  // `cancel` fired during the fetch.
  Result<const ModelInfo*> choose(std::string_view id, CancelToken& cancel, const Note& note,
                                  std::optional<Error>* fetchFailed = nullptr);

  // Told true as a fetch of the lists begins and false as it ends, so that a terminal can show
  // the wait; unset (the default) shows nothing.
  using FetchShown = std::function<void(bool started)>;
  void showFetches(FetchShown shown) { shown_ = std::move(shown); }

  // Fetches when the lists are missing or old; the fetch's error otherwise (the old lists stay).
  Status ensureFresh(CancelToken& cancel, const Note& note);

  // Fetches now and returns the new lists; on an error the old lists and cache file stay.
  Result<ModelLists> refresh(CancelToken& cancel, const Note& note);

 private:
  bool isFresh();
  // `complete`: the lists hold every field kept of a row (a cache written without one does not).
  void use(const ModelLists& lists, std::int64_t fetchedAt, bool complete = true);

  std::string apiKey_;
  FetchShown shown_;
  bool cacheRead_ = false;
  std::int64_t fetchedAt_ = 0;
  bool complete_ = true;
  std::unique_ptr<ModelList> list_;
  // Lists replaced by a fetch are kept, so that a row found earlier never dangles.
  std::vector<std::unique_ptr<ModelList>> retired_;
};

}  // namespace nusk
