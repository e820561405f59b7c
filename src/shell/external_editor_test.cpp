#include "shell/external_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// A temporary directory used as TMPDIR, and an EDITOR script that records what it was given.
class ExternalEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    env_.set("EDITOR", "");
    env_.set("VISUAL", "");
  }
  // An editor that copies the file to `seen`, then runs `body` with the file as $1.
  std::string script(const std::string& body) {
    const fs::path path = dir_ / "editor.sh";
    std::ofstream(path) << "#!/bin/sh\ncp \"$1\" " << (dir_ / "seen").string() << "\necho \"$1\" > "
                        << (dir_ / "path").string() << "\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool tmpIsEmpty() { return fs::is_empty(dir_ / "tmp"); }

  const testing::TempDir temp_{"nusk-editor-test-"};
  const fs::path& dir_ = temp_.path();
  testing::ScopedEnv env_;
};

TEST_F(ExternalEditor, ArtifactIsShownThroughATemporaryFileWithItsExtension) {
  env_.set("EDITOR", script("exit 0"));
  ASSERT_TRUE(openInEditor("print('hi')", ".py").ok());
  EXPECT_EQ(read("seen"), "print('hi')");
  const std::string name = fs::path(read("path").substr(0, read("path").size() - 1)).filename().string();
  EXPECT_TRUE(name.starts_with("nusk-artifact-")) << name;
  EXPECT_TRUE(name.ends_with(".py")) << name;
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ExternalEditor, ComposedPromptComesBackTrimmed) {
  env_.set("EDITOR", script("printf '\\n  write a haiku\\n\\n' > \"$1\""));
  Result<std::string> text = editorPrompt();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "write a haiku");
  EXPECT_TRUE(fs::path(read("path")).filename().string().starts_with("nusk-editor-"));
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ExternalEditor, FailuresComeBackAsErrorsAndLeaveNoFile) {
  env_.set("EDITOR", script("echo written > \"$1\"; exit 1"));
  Result<std::string> text = editorPrompt();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "exit status 1");
  EXPECT_TRUE(tmpIsEmpty());

  env_.set("EDITOR", "nusk-no-such-editor");
  Status shown = openInEditor("x", ".txt");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message, "starting nusk-no-such-editor: no such file or directory");
  EXPECT_TRUE(tmpIsEmpty());

  env_.set("EDITOR", "vim 'unclosed");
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
    env_.set("VISUAL", c.visual);
    env_.set("EDITOR", c.editor);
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
  env_.set("VISUAL", "nusk-no-such-visual --flag");
  env_.set("EDITOR", script("exit 0"));
  Status shown = openInEditor("x", ".txt");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message, "starting nusk-no-such-visual: no such file or directory");
  env_.set("VISUAL", "ed \"it");
  Result<std::vector<std::string>> command = editorCommand();
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error().message, "VISUAL: unclosed double quote");
  env_.unset("VISUAL");
  env_.unset("EDITOR");
  EXPECT_EQ(editorCommand().value(), std::vector<std::string>{"vim"});
  env_.set("EDITOR", "  ");
  EXPECT_EQ(editorCommand().value(), std::vector<std::string>{"vim"});
  EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
}  // namespace nusk
