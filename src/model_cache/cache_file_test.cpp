#include "model_cache/cache_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/json_depth.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;

CachedModelLists sample() {
  CachedModelLists cache;
  cache.Base = "http://127.0.0.1:8080";
  cache.FetchedAt = 1765000000;
  cache.Lists.Text = {{"openai/gpt-4",
                       "OpenAI: GPT-4",
                       8192,
                       "0.00003",
                       "0.00006",
                       {{"text", "image", "file"}},
                       {{"tools", "reasoning"}},
                       {{"image", "text"}}},
                      {"x/y", "", {}, {}, {}, {}, std::vector<std::string>{}}};
  cache.Lists.Image = {{"bytedance-seed/seedream-4.5", "Seedream 4.5", {}, {}, {}}};
  return cache;
}

TEST(ModelCachePath, XdgCacheHomeWhenAbsoluteElseHome) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string path;  // "" for an error
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/nusk/models.json"},
      {std::nullopt, "/home/u", "/home/u/.cache/nusk/models.json"},
      {"", "/home/u", "/home/u/.cache/nusk/models.json"},
      {"relative/cache", "/home/u", "/home/u/.cache/nusk/models.json"},
      {"/x/cache", std::nullopt, "/x/cache/nusk/models.json"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::ScopedEnv env;
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    Result<std::string> path = modelCachePath();
    if (c.path.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message, "no folder for the model list: neither XDG_CACHE_HOME nor HOME is set");
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(ModelCacheFile, ReadsBackWhatItWrote) {
  const std::string text = encodeModelCache(sample());
  EXPECT_EQ(
      text,
      "{\"version\":1,\"base\":\"http://127.0.0.1:8080\",\"fetched\":1765000000,"
      R"("fields":["name","context_length","supported_parameters","pricing.prompt","pricing.completion",)"
      R"("pricing.input_cache_write","pricing.overrides","pricing.web_search","top_provider.context_length",)"
      R"("top_provider.max_completion_tokens","architecture.input_modalities","architecture.output_modalities"],)"
      "\n"
      "\"text\":{\"data\":[\n"
      R"({"id":"openai/gpt-4","name":"OpenAI: GPT-4","context_length":8192,"supported_parameters":["tools","reasoning"],)"
      R"("pricing":{"prompt":"0.00003","completion":"0.00006"},)"
      R"("architecture":{"input_modalities":["text","image","file"],"output_modalities":["image","text"]}},)"
      "\n{\"id\":\"x/y\",\"supported_parameters\":[]}]},\n"
      "\"image\":{\"data\":[\n"
      R"({"id":"bytedance-seed/seedream-4.5","name":"Seedream 4.5"}]}})"
      "\n");
  Result<CachedModelLists> back = decodeModelCache(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Base, "http://127.0.0.1:8080");
  EXPECT_EQ(back->FetchedAt, 1765000000);
  EXPECT_EQ(back->Lists.Text, sample().Lists.Text);
  EXPECT_EQ(back->Lists.Image, sample().Lists.Image);
  EXPECT_TRUE(back->Complete);
}

// A cache holds the fields its first line names, or without that list the four of the first
// files (no "supported_parameters"). One without a field this program keeps is complete no more: it is used, but
// fetched anew. Fields it names that are not kept are no harm; a list that is not one of names is no cache.
TEST(ModelCacheFile, ACacheWithoutAKeptFieldIsIncomplete) {
  struct Case {
    std::string_view fields;       // what follows "fetched":1 in the first line
    std::optional<bool> complete;  // none: no cache
  };
  const Case cases[] = {
      // The first files named no fields: they hold the four of then, and lack what is kept now.
      {"", false},
      {R"(,"fields":["name","context_length","supported_parameters","pricing.prompt","pricing.completion",)"
       R"("pricing.input_cache_write","pricing.overrides","top_provider.context_length",)"
       R"("top_provider.max_completion_tokens","architecture.input_modalities"])",
       false},
      {R"(,"fields":["architecture.input_modalities","top_provider.max_completion_tokens","top_provider.context_length",)"
       R"("pricing.input_cache_write","pricing.overrides","pricing.completion","pricing.prompt","context_length",)"
       R"("supported_parameters","name","later.field"])",
       false},
      // Caches written before the service's output limits, cache prices and input kinds were kept.
      {R"(,"fields":["name","context_length","pricing.prompt","pricing.completion"])", false},
      {R"(,"fields":["name","context_length","supported_parameters","pricing.prompt",)"
       R"("pricing.completion"])",
       false},
      {R"(,"fields":["name","context_length","supported_parameters","pricing.prompt",)"
       R"("pricing.completion","pricing.input_cache_write","pricing.overrides","top_provider.context_length",)"
       R"("top_provider.max_completion_tokens","architecture.input_modalities"])",
       false},
      // Caches written before the price of a web search was kept.
      {R"(,"fields":["name","context_length","supported_parameters","pricing.prompt",)"
       R"("pricing.completion","pricing.input_cache_write","pricing.overrides","top_provider.context_length",)"
       R"("top_provider.max_completion_tokens","architecture.input_modalities","architecture.output_modalities"])",
       false},
      {R"(,"fields":["name","context_length","supported_parameters","pricing.prompt",)"
       R"("pricing.completion","pricing.input_cache_write","pricing.overrides","pricing.web_search",)"
       R"("top_provider.context_length","top_provider.max_completion_tokens","architecture.input_modalities",)"
       R"("architecture.output_modalities"])",
       true},
      {R"(,"fields":["architecture.output_modalities","architecture.input_modalities","top_provider.max_completion_tokens","top_provider.context_length",)"
       R"("pricing.web_search","pricing.overrides","pricing.input_cache_write","pricing.completion","pricing.prompt",)"
       R"("supported_parameters","context_length","name","x.y"])",
       true},
      {R"(,"fields":["name","context_length","pricing.prompt"])", false},
      {R"(,"fields":["name","context_length","pricing.prompt","completion"])", false},
      {R"(,"fields":[])", false},
      {R"(,"fields":"name")", std::nullopt},
      {R"(,"fields":["name",1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string text = R"({"version":1,"base":"b","fetched":1)" + std::string(c.fields) +
                             ",\n\"text\":{\"data\":[\n{\"id\":\"x/y\"}]},\n\"image\":{\"data\":[]}}\n";
    Result<CachedModelLists> cache = decodeModelCache(text);
    ASSERT_EQ(cache.ok(), c.complete.has_value()) << (cache ? "" : cache.error().message);
    if (!cache) continue;
    EXPECT_EQ(cache->Complete, *c.complete);
    EXPECT_EQ(cache->Lists.Text.size(), 1u);
  }
}

TEST(ModelCacheFile, AnythingElseIsNoCache) {
  const std::string_view cases[] = {
      "",
      "{\"version\":1,\"base\":\"b\",\"fetched\":1,\"text\":{\"data\":[]}",  // cut short
      "[]",
      R"({"version":2,"base":"b","fetched":1,"text":{"data":[]},"image":{"data":[]}})",
      R"({"version":1,"fetched":1,"text":{"data":[]},"image":{"data":[]}})",
      R"({"version":1,"base":"b","fetched":"1","text":{"data":[]},"image":{"data":[]}})",
      R"({"version":1,"base":"b","fetched":1,"image":{"data":[]}})",
      R"({"version":1,"base":"b","fetched":1,"text":{"data":[]},"image":[]})",
      R"({"version":1,"base":"b","fetched":1.5,"text":{"data":[]},"image":{"data":[]}})",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    Result<CachedModelLists> cache = decodeModelCache(text);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message, "not a model list cache");
  }
  EXPECT_TRUE(decodeModelCache(R"({"version":1,"base":"b","fetched":1,"text":{"data":[]},"image":{"data":[]}})"));
}

// A nesting bomb is refused before it is parsed, and a line that long is not read at all: each is
// no cache, even where the rest is a good one.
TEST(ModelCacheFile, TooDeepOrALineTooLongIsNoCache) {
  testing::TempDir temp("nusk-cache-");
  const std::string good = encodeModelCache(sample());
  const std::string rows = "{\"data\":[\n";
  const std::size_t at = good.find(rows) + rows.size();
  auto withRow = [&](const std::string& row) { return good.substr(0, at) + row + ",\n" + good.substr(at); };
  // The row sits three deep (the file's object, "text", "data").
  const std::string deepest = std::string(kMaxJsonDepth - 4, '[') + std::string(kMaxJsonDepth - 4, ']');
  const std::string longest = "{\"id\":\"a\",\"name\":\"" + std::string((1u << 20) - 21, 'n') + "\"}";
  ASSERT_EQ(longest.size() + 1, 1u << 20);  // with its comma
  const struct {
    const char* name;
    std::string text;
    bool decodes;  // the text itself, which has no lines to measure
    bool reads;    // the file
  } cases[] = {
      {"deepest taken", withRow("{\"id\":\"a\",\"x\":" + deepest + "}"), true, true},
      {"too deep", withRow("{\"id\":\"a\",\"x\":[" + deepest + "]}"), false, false},
      {"longest taken", withRow(longest), true, true},
      {"too long", withRow(longest.substr(0, 20) + "n" + longest.substr(20)), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(decodeModelCache(c.text)), c.decodes);
    testing::writeFile(temp.file("models.json"), c.text);
    Result<CachedModelLists> read = readModelCache(temp.file("models.json"));
    EXPECT_EQ(static_cast<bool>(read), c.reads);
    if (!read) {
      EXPECT_EQ(read.error().message, temp.file("models.json") + ": not a model list cache");
    }
  }
}

TEST(ModelCacheFile, WrittenWholeIntoNewPrivateFolders) {
  testing::TempDir temp("nusk-model-cache-");
  const std::string path = temp.file("cache/nusk/models.json");
  ASSERT_TRUE(writeModelCache(path, sample()));
  for (const char* dir : {"cache", "cache/nusk"}) {
    struct stat st {};
    ASSERT_EQ(::stat(temp.file(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(testing::readFile(path), encodeModelCache(sample()));
  Result<CachedModelLists> read = readModelCache(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Lists.Image, sample().Lists.Image);
  // Only the cache file itself is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.file("cache/nusk")), fs::directory_iterator()), 1);

  testing::writeFile(path, "{\"version\":1");
  Result<CachedModelLists> broken = readModelCache(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, path + ": not a model list cache");
  fs::remove(path);
  EXPECT_FALSE(readModelCache(path));
}

TEST(ModelCacheFile, AFolderInTheWayIsAnErrorNamingThePath) {
  testing::TempDir temp("nusk-model-cache-");
  const std::string path = temp.file("models.json");
  fs::create_directory(path);
  Status written = writeModelCache(path, sample());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "rename " + path + ": is a directory");
  EXPECT_FALSE(readModelCache(path));

  testing::writeFile(temp.file("file"), "x");
  Status under = writeModelCache(temp.file("file/nusk/models.json"), sample());
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().message, "mkdir " + temp.file("file/nusk") + ": not a directory");
}

// The cache folder is nusk's own: a folder others could change is not used, a link in it is not
// followed, and what a killed write left in it (a marked temporary file no process holds) goes.
TEST(ModelCacheFile, OnlyASafeFolderIsUsedAndItIsTidied) {
  testing::TempDir temp("nusk-model-cache-");
  const std::string dir = temp.file("cache/nusk");
  const std::string path = dir + "/models.json";
  ASSERT_TRUE(writeModelCache(path, sample()));
  testing::writeFile(dir + "/.models.json.nusk-AbC123", "left by a kill");
  testing::writeFile(dir + "/.models.json.AbC123", "not nusk's");
  ASSERT_TRUE(readModelCache(path));
  EXPECT_FALSE(fs::exists(dir + "/.models.json.nusk-AbC123"));
  EXPECT_TRUE(fs::exists(dir + "/.models.json.AbC123"));

  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string unsafe = "unsafe folder " + dir + ": writable by group or others";
  Result<CachedModelLists> read = readModelCache(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, unsafe);
  Status written = writeModelCache(path, sample());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, unsafe);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  fs::rename(path, temp.file("elsewhere.json"));
  fs::create_symlink(temp.file("elsewhere.json"), path);
  read = readModelCache(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "open " + path + ": too many levels of symbolic links");
}

TEST(ModelCacheFile, FreshForADay) {
  const std::int64_t now = 1765000000;
  const struct {
    std::int64_t fetchedAt;
    bool fresh;
  } cases[] = {
      {now, true},
      {now - 1, true},
      {now - kModelCacheLifetimeSeconds + 1, true},
      {now - kModelCacheLifetimeSeconds, false},
      {now - 10 * kModelCacheLifetimeSeconds, false},
      {0, false},
      {now + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFreshModelCache(c.fetchedAt, now), c.fresh) << c.fetchedAt;
  }
}

}  // namespace
}  // namespace nusk
