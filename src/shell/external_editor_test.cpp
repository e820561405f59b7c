#include "shell/external_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

  // A value with options names no program: it is not split into words.
  setenv("EDITOR", "sh -c true", 1);
  EXPECT_FALSE(openInEditor("x", ".txt").ok());
}

}  // namespace
}  // namespace nusk
