#include "model_cache/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_writer.h"
#include "sys/io.h"
#include "sys/private_files.h"
#include "sys/replace_file.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// Bumped when the file's shape changes; a file of another version counts as no cache.
constexpr std::int64_t kCacheVersion = 1;
// The file holds one model a line, each well under a kilobyte; a line past this is not the
// cache's, and is not read into memory (the file counts as no cache).
constexpr std::size_t kCacheLineBytes = 1u << 20;
// The fields a cache that does not name its fields holds: those of the first files, which kept
// these and did not list them.
constexpr std::string_view kUnnamedFields[] = {"name", "context_length", "pricing.prompt", "pricing.completion"};

// Makes `dir` and the folders above it that are missing, each with `mode`.
Status makeDirectories(const std::string& dir, mode_t mode) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return systemError("mkdir", part, errno);
    }
  }
  return ok();
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The cache's folder is nusk's own: checked before any file in it is used, and what a killed
// write left in it is removed.
Status openFolder(const std::string& dir) {
  if (Status safe = checkPrivateFolder(dir); !safe) return safe;
  removeStaleTemporaries(dir);
  return ok();
}

}  // namespace

Result<std::string> modelCachePath() {
  if (std::string dir = userFolder("XDG_CACHE_HOME", ".cache"); !dir.empty()) return dir + "/models.json";
  return Error::failed("no folder for the model list: neither XDG_CACHE_HOME nor HOME is set");
}

std::string encodeModelCache(const CachedModelLists& cache) {
  std::string out;
  {
    JsonWriter w(out);
    w.beginObject();
    w.key("version");
    w.integer(kCacheVersion);
    w.key("base");
    w.string(cache.Base);
    w.key("fetched");
    w.integer(cache.FetchedAt);
    w.key("fields");
    w.beginArray();
    for (const std::string& field : keptModelFields()) w.string(field);
    w.endArray();
  }
  // The writer's object is left open by hand so that the two lists can be written by their encoder.
  out += ",\n\"text\":" + encodeModelList(cache.Lists.Text);
  out += ",\n\"image\":" + encodeModelList(cache.Lists.Image);
  out += "}\n";
  return out;
}

Result<CachedModelLists> decodeModelCache(std::string_view text) {
  const Error unreadable = Error::failed("not a model list cache");
  if (!jsonDepthWithin(text)) return unreadable;
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return unreadable;
  auto version = root.find("version");
  auto base = root.find("base");
  auto fetched = root.find("fetched");
  auto textList = root.find("text");
  auto imageList = root.find("image");
  if (version == root.end() || !version->is_number_integer() || version->get<std::int64_t>() != kCacheVersion ||
      base == root.end() || !base->is_string() || fetched == root.end() || !fetched->is_number_integer() ||
      textList == root.end() || imageList == root.end()) {
    return unreadable;
  }
  // The fields the rows were written with: a file without the list holds those of the first files.
  std::vector<std::string> written(std::begin(kUnnamedFields), std::end(kUnnamedFields));
  if (auto fields = root.find("fields"); fields != root.end()) {
    if (!fields->is_array()) return unreadable;
    written.clear();
    for (const json& field : *fields) {
      if (!field.is_string()) return unreadable;
      written.push_back(field.get<std::string>());
    }
  }
  Result<std::vector<ListedModel>> textRows = decodeModelListValue(*textList);
  Result<std::vector<ListedModel>> imageRows = decodeModelListValue(*imageList);
  if (!textRows || !imageRows) return unreadable;
  CachedModelLists cache;
  cache.Base = base->get<std::string>();
  cache.FetchedAt = fetched->get<std::int64_t>();
  for (const std::string& field : keptModelFields()) {
    if (std::find(written.begin(), written.end(), field) == written.end()) cache.Complete = false;
  }
  cache.Lists.Text = std::move(textRows.value());
  cache.Lists.Image = std::move(imageRows.value());
  return cache;
}

Result<CachedModelLists> readModelCache(const std::string& path) {
  if (Status opened = openFolder(folderOf(path)); !opened) return opened.error();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.isOpen()) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::failed("read " + path + ": not a regular file");
  }
  Result<ShortLines> text = readWithoutLongLines(file.get(), path, kCacheLineBytes);
  if (!text) return text.error();
  Result<CachedModelLists> cache = text->skipped > 0 ? Result<CachedModelLists>(Error::failed("not a model list cache"))
                                                     : decodeModelCache(text->text);
  if (!cache) return Error::failed(path + ": " + cache.error().message);
  return cache;
}

Status writeModelCache(const std::string& path, const CachedModelLists& cache) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = makeDirectories(path.substr(0, slash), 0700);
    if (!made) return made;
  }
  if (Status opened = openFolder(folderOf(path)); !opened) return opened;
  return replaceFile(path, encodeModelCache(cache), 0600);
}

bool isFreshModelCache(std::int64_t fetchedAt, std::int64_t now) {
  return fetchedAt <= now && now - fetchedAt < kModelCacheLifetimeSeconds;
}

}  // namespace nusk
