// The cache of the service's model lists: one file, $XDG_CACHE_HOME/nusk/models.json (by default
// ~/.cache/nusk/models.json), holding both lists, when they were fetched and from which address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/model_lists.h"

namespace nusk {

// How long fetched lists are used as they are: a day, as the service's lists change every week or so.
inline constexpr std::int64_t kModelCacheLifetimeSeconds = std::int64_t{24} * 60 * 60;

struct CachedModelLists {
  std::string Base;            // the service address the lists came from, without its user-info part
  std::int64_t FetchedAt = 0;  // seconds since the Unix epoch
  ModelLists Lists;
  // False when the file was written without a field this program keeps (keptModelFields): its rows
  // are used, but it counts as old and is fetched anew, as a day-old one is.
  bool Complete = true;
};

// The file's path: under $XDG_CACHE_HOME when that is an absolute path, else under $HOME/.cache;
// an error when neither names a folder.
Result<std::string> modelCachePath();

// The file's content: one JSON object, the rows one to a line, each beginning with {"id":" (the
// shell completions pick the identifiers out so). Its first line names the fields the rows were
// written with ("fields"); a file without that list holds the four fields of the first files.
std::string encodeModelCache(const CachedModelLists& cache);
// An error for anything that is not a cache of this program's making.
Result<CachedModelLists> decodeModelCache(std::string_view text);

// Reading and writing first check the file's folder (checkPrivateFolder: an unsafe folder is an
// error and no file in it is used) and remove the temporary files killed writes left in it; the
// file itself is never opened through a link.
//
// Reads and decodes the file; any failure (a missing file included) is an error.
Result<CachedModelLists> readModelCache(const std::string& path);
// Makes the missing folders (mode 0700) and replaces the file whole (mode 0600), so that a reader sees the old
// lists or the new ones and a failure leaves the old file as it was.
Status writeModelCache(const std::string& path, const CachedModelLists& cache);

// True while lists fetched at `fetchedAt` are younger than a day at `now` (a time in the future
// counts as old, so a clock set back cannot keep a cache forever).
bool isFreshModelCache(std::int64_t fetchedAt, std::int64_t now);

}  // namespace nusk
