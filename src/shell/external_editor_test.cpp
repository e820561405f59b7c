#include "shell/external_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace nusk {
namespace {

namespace fs = std::filesystem;

// A temporary directory used as TMPDIR, and an EDITOR script that records what it was given.
class ExternalEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nusk-editor-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "tmp");
    save("TMPDIR", (dir_ / "tmp").string());
    save("EDITOR", "");
    save("VISUAL", "");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // An editor that copies the file to `seen`, then runs `body` with the file as $1.
  std::string script(const std::string& body) {
    const fs::path path = dir_ / "editor.sh";
    std::ofstream(path) << "#!/bin/sh\ncp \"$1\" " << (dir_ / "seen").string() << "\necho \"$1\" > "
                        << (dir_ / "path").string() << "\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool tmpIsEmpty() { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ExternalEditor, ArtifactIsShownThroughATemporaryFileWithItsExtension) {
  setenv("EDITOR", script("exit 0").c_str(), 1);
  ASSERT_TRUE(openInEditor("print('hi')", ".py").ok());
  EXPECT_EQ(read("seen"), "print('hi')");
  const std::string name = fs::path(read("path").substr(0, read("path").size() - 1)).filename().string();
  EXPECT_TRUE(name.starts_with("nusk-artifact-")) << name;
  EXPECT_TRUE(name.ends_with(".py")) << name;
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ExternalEditor, ComposedPromptComesBackTrimmed) {
  setenv("EDITOR", script("printf '\\n  write a haiku\\n\\n' > \"$1\"").c_str(), 1);
  Result<std::string> text = editorPrompt();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "write a haiku");
  EXPECT_TRUE(fs::path(read("path")).filename().string().starts_with("nusk-editor-"));
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ExternalEditor, FailuresComeBackAsErrorsAndLeaveNoFile) {
  setenv("EDITOR", script("echo written > \"$1\"; exit 1").c_str(), 1);
  Result<std::string> text = editorPrompt();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "exit status 1");
  EXPECT_TRUE(tmpIsEmpty());

  setenv("EDITOR", "nusk-no-such-editor", 1);
  Status shown = openInEditor("x", ".txt");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message, "starting nusk-no-such-editor: no such file or directory");
  EXPECT_TRUE(tmpIsEmpty());

  setenv("EDITOR", "vim 'unclosed", 1);
  shown = openInEditor("x", ".txt");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message, "EDITOR: unclosed single quote");
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ExternalEditor, SettingIsSplitIntoProgramAndFirstArguments) {
  // An editor that records its arguments, one per line, and the file's content.
  const fs::path editorPath = dir_ / "with space" / "ed it";
  fs::create_directory(dir_ / "with space");
  std::ofstream(editorPath) << "#!/bin/sh\nfor a in \"$@\"; do last=$a; echo \"[$a]\"; done > "
                            << (dir_ / "args").string() << "\ncp \"$last\" " << (dir_ / "seen").string() << "\n";
  fs::permissions(editorPath, fs::perms::owner_all);
  const std::string editor = "'" + editorPath.string() + "'";
  const struct {
    std::optional<std::string> visual;  // none: unset
    std::string editor;
    std::string args;  // before the file
  } cases[] = {
      {{}, editor + " --wait", "[--wait]\n"},
      {{}, editor + " -u 'NONE at all'  \"x y\"\\ z", "[-u]\n[NONE at all]\n[x y z]\n"},
      {{}, "\"" + editorPath.string() + "\"", ""},
      {"", editor + " -e", "[-e]\n"},
      {" \t\n", editor + " -e", "[-e]\n"},
      {editor + " -v", "nusk-no-such-editor", "[-v]\n"},
      {editor + " '$HOME' * \"\"", "", "[$HOME]\n[*]\n[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.editor);
    if (c.visual) {
      setenv("VISUAL", c.visual->c_str(), 1);
    } else {
      unsetenv("VISUAL");
    }
    setenv("EDITOR", c.editor.c_str(), 1);
    ASSERT_TRUE(openInEditor("x", ".txt").ok());
    const std::string args = read("args");
    ASSERT_TRUE(args.starts_with(c.args)) << args;
    const std::string file = args.substr(c.args.size());
    EXPECT_TRUE(fs::path(file.substr(1, file.size() - 3)).filename().string().starts_with("nusk-artifact-")) << file;
    EXPECT_EQ(read("seen"), "x");
  }
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ExternalEditor, VisualWinsAndItsFaultsAreNamed) {
  setenv("VISUAL", "nusk-no-such-visual --flag", 1);
  setenv("EDITOR", script("exit 0").c_str(), 1);
  Status shown = openInEditor("x", ".txt");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message, "starting nusk-no-such-visual: no such file or directory");
  setenv("VISUAL", "ed \"it", 1);
  Result<std::vector<std::string>> command = editorCommand();
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error().message, "VISUAL: unclosed double quote");
  unsetenv("VISUAL");
  unsetenv("EDITOR");
  EXPECT_EQ(editorCommand().value(), std::vector<std::string>{"vim"});
  setenv("EDITOR", "  ", 1);
  EXPECT_EQ(editorCommand().value(), std::vector<std::string>{"vim"});
  EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
}  // namespace nusk
