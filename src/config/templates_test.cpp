#include "config/templates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

using Kind = SettingSource::Kind;

std::optional<ConfigDocument> config(const std::string& text, const std::string& path = "/c/config.toml") {
  Result<ConfigDocument> parsed = parseConfig(text, path);
  if (!parsed) ADD_FAILURE() << parsed.error().message;
  return parsed ? std::optional<ConfigDocument>(*parsed) : std::nullopt;
}

// A config folder with a templates folder holding `files` (name, text).
struct Folder {
  testing::TempDir dir{"nusk-templates-"};
  std::string templates = (dir.path() / "templates").string();
  explicit Folder(const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directory(templates);
    for (const auto& [name, text] : files) testing::writeFile(templates + "/" + name, text);
  }
};

TEST(TemplatesFolder, BesideTheConfigFile) {
  EXPECT_EQ(templatesFolder("/h/.config/nusk/config.toml"), "/h/.config/nusk/templates");
  EXPECT_EQ(templatesFolder("my.toml"), "templates");
  EXPECT_EQ(templatesFolder(""), "");
}

TEST(FindTemplate, FromTheConfigFileAndFromTheFolder) {
  Folder folder({{"commit.toml",
                  "# long prompts live here\nprompt = '''\nWrite a commit message for:\n{{input}}'''\n"
                  "model = \"f/m\"\nretries = 0\n"},
                 {"notes.txt", "not a template"},
                 {".hidden.toml", "prompt = \"x\"\n"}});
  const auto file = config(
      "model = \"a/b\"\n\n[templates.review]\nprompt = \"Review {{input}}\"\nsystem = \"terse\"\n"
      "\n[templates.chat]\nwrap_width = 40\n");

  Result<Template> review = findTemplate(file, folder.templates, "review");
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->path, "/c/config.toml");
  EXPECT_EQ(review->prompt, "Review {{input}}");

  Result<Template> commit = findTemplate(file, folder.templates, "commit");
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(commit->path, folder.templates + "/commit.toml");
  EXPECT_EQ(commit->prompt, "Write a commit message for:\n{{input}}");

  Result<Template> chat = findTemplate(file, folder.templates, "chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->prompt, std::nullopt);

  EXPECT_EQ(templateNames(file, folder.templates), (std::vector<std::string>{"chat", "commit", "review"}));
  // A name that is not a plain file name never reaches the folder.
  for (const char* name : {".hidden", "../templates/commit", "notes", ""}) {
    EXPECT_EQ(findTemplate(file, folder.templates, name).error().message,
              "unknown template: " + std::string(name) + "\ntemplates: chat, commit, review")
        << name;
  }
  EXPECT_EQ(findTemplate(std::nullopt, "", "review").error().message, "unknown template: review");
  EXPECT_EQ(findTemplate(std::nullopt, "/nonexistent/templates", "review").error().message, "unknown template: review");
}

TEST(FindTemplate, MistakesNameTheFileAndTheLine) {
  Folder folder(
      {{"review.toml", "prompt = \"x\"\n"}, {"broken.toml", "\nprompt = \n"}, {"empty.toml", "prompt = 3\n"}});
  EXPECT_EQ(
      findTemplate(config("[templates]\nother = 1\n\n[templates.review]\nsystem = \"s\"\n"), folder.templates, "review")
          .error()
          .message,
      "template review is defined in both /c/config.toml:4 and " + folder.templates + "/review.toml");
  EXPECT_EQ(findTemplate(std::nullopt, folder.templates, "broken")
                .error()
                .message.rfind(folder.templates + "/broken.toml:2:", 0),
            0u);
  EXPECT_EQ(findTemplate(std::nullopt, folder.templates, "empty").error().message,
            folder.templates + "/empty.toml:1: prompt: must be a non-empty string, not 3");
  EXPECT_EQ(findTemplate(config("\n[templates]\nother = 1\n"), "", "other").error().message,
            "/c/config.toml:3: templates.other: must be a table, not 1");
}

TEST(FillTemplate, OnePassAndTheArgumentsAppendedWithoutAPlace) {
  const struct {
    std::string prompt, args, input, filled;
  } cases[] = {
      {"Review:\n{{input}}", "", "diff", "Review:\ndiff"},
      {"Review:\n{{input}}", "focus", "diff", "Review:\ndiff\n\nfocus"},
      {"{{args}}: {{input}} ({{args}})", "focus", "diff", "focus: diff (focus)"},
      {"{{args}} first", "", "", " first"},
      // What is put in is never looked at again.
      {"A {{input}} B", "x", "{{args}} {{input}} @~/.ssh/id_ed25519", "A {{args}} {{input}} @~/.ssh/id_ed25519 B\n\nx"},
      {"{{args}}", "{{input}}", "in", "{{input}}"},
      // Braces that are no placeholder stay.
      {"{{{input}}}} {{inputs}} {{ args }} {", "", "i", "{i}} {{inputs}} {{ args }} {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(fillTemplate(c.prompt, c.args, c.input), c.filled);
  }
  EXPECT_TRUE(readsInput("x {{input}}"));
  EXPECT_FALSE(readsInput("x {{args}} {input}"));
}

TEST(TemplateSettings, BetweenTheEnvironmentAndTheCommandLine) {
  const auto file = config(
      "retries = 5\nwrap_width = 30\nsystem = \"file\"\n\n[templates.t]\nprompt = \"p\"\n"
      "retries = 1\nwrap_width = 50\nsystem = \"tpl\"\nmodel = \"t/m\"\n");
  Result<Template> chosen = findTemplate(file, "", "t");
  ASSERT_TRUE(chosen);
  const auto lookup = [](const char* name) -> const char* {
    return std::string_view(name) == "NUSK_RETRIES" ? "7" : nullptr;
  };
  Result<Settings> got = readSettings(file, lookup, {"", "typed", ""}, &*chosen);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->retries, 1);
  EXPECT_EQ(got->wrapWidth.width, 50u);
  EXPECT_EQ(got->system, "typed");
  EXPECT_EQ(got->model, "t/m");
  EXPECT_EQ(got->sourceOf("retries").kind, Kind::Template);
  EXPECT_EQ(got->sourceOf("retries").line, 7u);
  EXPECT_EQ(got->sourceOf("system").kind, Kind::CommandLine);
  const std::string listing = settingsListing(*got);
  EXPECT_TRUE(listing.starts_with("model         \"t/m\"  ")) << listing;
  EXPECT_NE(listing.find("  template t\nsystem        \"typed\"  "), std::string::npos) << listing;
  EXPECT_NE(listing.find("  command line\nsession_dir   "), std::string::npos) << listing;
  // The model: -m, else the template's, else the file's.
  EXPECT_EQ(*startModel(file, {}, &*chosen), "t/m");
  EXPECT_EQ(*startModel(file, {"c/m", "", ""}, &*chosen), "c/m");

  const auto bad = config("\n[templates.t]\nprompt = \"p\"\nretries = 11\nmodel = 3\ntypo = 1\n");
  Result<Template> badTemplate = findTemplate(bad, "", "t");
  ASSERT_TRUE(badTemplate);
  EXPECT_EQ(readSettings(bad, lookup, {}, &*badTemplate).error().message,
            "/c/config.toml:4: retries: must be a whole number from 0 to 10, not 11");
  EXPECT_EQ(startModel(bad, {}, &*badTemplate).error().message,
            "/c/config.toml:5:9: model: must be a non-empty string, not 3");
  const auto typo = config("[templates.t]\ntypo = 1\n");
  EXPECT_EQ(readSettings(typo, lookup, {}, &*findTemplate(typo, "", "t")).error().message,
            "/c/config.toml:2: typo: unknown key");
}

}  // namespace
}  // namespace nusk
