#include "attachments/references.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "term/style.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// Runs each test inside a fresh temporary directory, with HOME pointing at its "home" folder.
class ResolveAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "home");
    fs::create_directory(dir_ / "dir");
  }
  static void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

  testing::TempDir temp_{"nusk-refs-"};
  const fs::path dir_ = temp_.path();
  testing::InDirectory in_{dir_, dir_ / "home"};
};

// Each note dim on its line; on a terminal a file's name is inert, into a pipe it keeps its bytes.
TEST(WriteNotes, DimLinesInertOnATerminal) {
  resolvedPrompt resolved;
  resolved.notes = {"attached a\x1b]0;t\x07\xc2\x9b\x9b (1 bytes)", "file 'b': not found"};
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    std::string text;
    {
      Output out(text, terminal);
      writeNotes(out, resolved);
    }
    const std::string name = terminal ? "a^[]0;t^GM-^[M-^[" : "a\x1b]0;t\x07\xc2\x9b\x9b";
    EXPECT_EQ(text, dim("attached " + name + " (1 bytes)") + "\n" + dim("file 'b': not found") + "\n");
  }
}

TEST_F(ResolveAttachments, AttachesTextFilesAndRemovesTheirReferences) {
  write("a.txt", "\n\n  alpha\n\n");
  write("b.txt", "beta");
  resolvedPrompt r = resolveAttachments("Look at @a.txt, then @b.txt.");
  EXPECT_EQ(r.text, "Look at then");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].Type, "text");
  EXPECT_EQ(r.parts[0].Text, "a.txt:\nalpha");
  EXPECT_EQ(r.parts[1].Text, "b.txt:\nbeta");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"attached a.txt (11 bytes)", "attached b.txt (4 bytes)"}));
  EXPECT_FALSE(r.missing);
  EXPECT_EQ(storeUserPrompt(r, "Look at @a.txt, then @b.txt."), "Look at then\n\na.txt:\nalpha\n\nb.txt:\nbeta");
}

TEST_F(ResolveAttachments, TextOfThePrompt) {
  write("a.txt", "x");
  write("x.txt", "x");
  write("Makefile", "all:");
  write("empty", "");
  const struct {
    std::string prompt;
    std::string text;
    std::size_t parts;
  } cases[] = {
      {"@a.txt", "(see attached files)", 1},
      {"@a.txt @a.txt", "@a.txt", 1},
      {"mail bob@example.com", "mail bob@example.com", 0},
      {"tab\t@x.txt", "tab", 1},
      {"line\n@x.txt", "line", 1},
      {"a(@x.txt", "a(@x.txt", 0},
      {"cr\r@x.txt", "cr\r@x.txt", 0},
      {"  @. and @?!  ", "  @. and @?!  ", 0},
      {"see  @Makefile   and\t\tthis  ", "see and\t\tthis", 1},
      {"@empty", "(see attached files)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    resolvedPrompt r = resolveAttachments(c.prompt);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.parts.size(), c.parts);
  }
  EXPECT_EQ(resolveAttachments("@empty").parts[0].Text, "empty:\n");
}

TEST_F(ResolveAttachments, MissingAndUnreadableFilesBecomeNotes) {
  resolvedPrompt r = resolveAttachments("@missing.txt  and @dir");
  EXPECT_TRUE(r.missing);
  EXPECT_TRUE(r.parts.empty());
  EXPECT_EQ(r.text, "@missing.txt and @dir");
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0], "file 'missing.txt': not found");
  EXPECT_EQ(r.notes[1], "dir: read error: read dir: is a directory");

  resolvedPrompt alone = resolveAttachments("@missing.txt hello");
  EXPECT_EQ(alone.text, "@missing.txt hello");
  EXPECT_EQ(storeUserPrompt(alone, "@missing.txt hello"), "@missing.txt hello");

  // Not-found notes come first, whatever the order of the references.
  write("a.txt", "x");
  resolvedPrompt mixed = resolveAttachments("@a.txt @nope");
  EXPECT_EQ(mixed.notes, (std::vector<std::string>{"file 'nope': not found", "attached a.txt (1 bytes)"}));
}

TEST_F(ResolveAttachments, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo("pipe", 0644), 0);  // no writer: reading it would wait forever
  resolvedPrompt r = resolveAttachments("@pipe @/dev/zero");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"pipe: read error: read pipe: not a regular file",
                                               "/dev/zero: read error: read /dev/zero: not a regular file"}));
  EXPECT_TRUE(r.parts.empty());
}

TEST_F(ResolveAttachments, ImagesBecomeDataURLsByExtension) {
  write("photo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  write("photo.png.txt", "text");
  resolvedPrompt r = resolveAttachments("compare @photo.PNG @photo.png.txt");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].Type, "image_url");
  ASSERT_TRUE(r.parts[0].ImageURL);
  EXPECT_EQ(r.parts[0].ImageURL->URL, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(r.parts[1].Type, "text");
  EXPECT_EQ(storeUserPrompt(r, "compare @photo.PNG @photo.png.txt"), "compare\n\nphoto.png.txt:\ntext");
}

// A NUL byte in the first 64 KiB makes a file binary: not attached, asked about as a missing
// file is. Other bytes that are not UTF-8 are text, and so is a NUL further on.
TEST_F(ResolveAttachments, BinaryFilesAreNotSentAsText) {
  constexpr std::size_t kSniff = 64 * 1024;
  const std::string pad(kSniff - 1, 'x');
  const struct {
    std::string name;
    std::string content;
    bool binary;
  } cases[] = {
      {"blob.bin",
       std::string("\x7f"
                   "ELF\x02\x01\x00\x00",
                   8),
       true},
      {"last.dat", pad + std::string(1, '\0'), true},
      {"later.log", pad + "x" + std::string(1, '\0'), false},
      {"latin1.txt", "caf\xe9 \xff\xfe\n", false},
      {"broken.txt", pad + "\xc3\x28 \x80\xff", false},
      {"photo.png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.content);
    resolvedPrompt r = resolveAttachments("look at @" + c.name + ", please");
    const std::string size = std::to_string(c.content.size());
    if (c.binary) {
      EXPECT_EQ(r.notes, (std::vector<std::string>{"not attached " + c.name + ": binary file (" + size + " bytes)"}));
      EXPECT_TRUE(r.missing);
      EXPECT_TRUE(r.parts.empty());
      EXPECT_EQ(r.text, "look at @" + c.name + ", please");
    } else {
      EXPECT_EQ(r.notes, (std::vector<std::string>{"attached " + c.name + " (" + size + " bytes)"}));
      EXPECT_FALSE(r.missing);
      ASSERT_EQ(r.parts.size(), 1u);
      EXPECT_EQ(r.text, "look at please");
    }
  }

  // In the place of the read errors, after the not-found notes; the other files are attached.
  write("a.txt", "A");
  resolvedPrompt mixed = resolveAttachments("@blob.bin @a.txt @gone  @blob.bin");
  EXPECT_EQ(mixed.notes,
            (std::vector<std::string>{"file 'gone': not found", "not attached blob.bin: binary file (8 bytes)",
                                      "attached a.txt (1 bytes)", "not attached blob.bin: binary file (8 bytes)"}));
  EXPECT_EQ(mixed.text, "@blob.bin @gone @blob.bin");

  // Standard input is judged the same way.
  StdinReader input = []() -> Result<std::string> { return std::string("a\0b", 3); };
  resolvedPrompt piped = resolveAttachments("@-", input);
  EXPECT_EQ(piped.notes, (std::vector<std::string>{"not attached stdin: binary file (3 bytes)"}));
  EXPECT_TRUE(piped.missing);
}

// `@"..."` and `@'...'` name a file whose name holds spaces, unless the run up to the first
// space names a file itself.
TEST_F(ResolveAttachments, QuotedNamesHoldSpaces) {
  write("my notes.txt", "spaced");
  write("it's here.txt", "apostrophe");
  write("home/old notes.md", "home");
  write("dir/x y", "nested");
  write("plain.txt", "plain");
  const std::string home = (dir_ / "home" / "old notes.md").string();
  const struct {
    std::string prompt;
    std::string text;
    std::vector<std::string> notes;
  } cases[] = {
      {"read @\"my notes.txt\" now", "read now", {"attached my notes.txt (6 bytes)"}},
      {"read @'my notes.txt'", "read", {"attached my notes.txt (6 bytes)"}},
      {"@\"it's here.txt\"", "(see attached files)", {"attached it's here.txt (10 bytes)"}},
      {"@\"~/old notes.md\" @'dir/x y'",
       "(see attached files)",
       {"attached " + home + " (4 bytes)", "attached dir/x y (6 bytes)"}},
      {"@\"plain.txt\"", "(see attached files)", {"attached plain.txt (5 bytes)"}},
      // punctuation after the closing quote goes with the reference
      {"see (@\"my notes.txt\"), and @'my notes.txt'.",
       "see (@\"my notes.txt\"), and",
       {"attached my notes.txt (6 bytes)"}},
      {"@\"my notes.txt\")]. next", "next", {"attached my notes.txt (6 bytes)"}},
      {"@\"my notes.txt\" @\"my notes.txt\"", "@\"my notes.txt\"", {"attached my notes.txt (6 bytes)"}},
      // the note names the quoted path; the reference stays as typed
      {"see @\"no such file.txt\" and @'~/gone one'",
       "see @\"no such file.txt\" and @'~/gone one'",
       {"file 'no such file.txt': not found", "file '~/gone one': not found"}},
      // no quoted reading: not closed, closed on a later line, followed by more than
      // punctuation, or empty
      {"@\"my notes.txt", "@\"my notes.txt", {"file '\"my': not found"}},
      {"@\"my\nnotes.txt\"", "@\"my\nnotes.txt\"", {"file '\"my': not found"}},
      {"@\"my notes\".txt", "@\"my notes\".txt", {"file '\"my': not found"}},
      {"@\"\" @'' x", "@\"\" @'' x", {}},
      // the same rule before the "@" as for any reference
      {"x@\"my notes.txt\"", "x@\"my notes.txt\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    resolvedPrompt r = resolveAttachments(c.prompt);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.notes, c.notes);
  }
  resolvedPrompt r = resolveAttachments("@'my notes.txt' @\"~/old notes.md\"");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].Text, "my notes.txt:\nspaced");
  EXPECT_EQ(r.parts[1].Text, home + ":\nhome");

  // A file literally named `"my` wins: the rest of the name stays in the text.
  write("\"my", "quote");
  resolvedPrompt literal = resolveAttachments("@\"my notes.txt\"");
  EXPECT_EQ(literal.notes, (std::vector<std::string>{"attached \"my (5 bytes)"}));
  EXPECT_EQ(literal.text, "notes.txt\"");
}

TEST_F(ResolveAttachments, TildeExpandsToTheHomeDirectory) {
  write("home/notes.md", "n");
  const std::string expanded = (dir_ / "home" / "notes.md").string();
  resolvedPrompt r = resolveAttachments("read @~/notes.md");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].Text, expanded + ":\nn");
  EXPECT_EQ(r.notes[0], "attached " + expanded + " (1 bytes)");
  EXPECT_EQ(resolveAttachments("@~/absent").notes[0], "file '~/absent': not found");
}

TEST_F(ResolveAttachments, DashAttachesStandardInputOnlyWhenAReaderIsGiven) {
  int reads = 0;
  StdinReader input = [&reads]() -> Result<std::string> {
    ++reads;
    return std::string("\n  diff --git a b\n\n");
  };
  resolvedPrompt r = resolveAttachments("review @- and @-", input);
  EXPECT_EQ(r.text, "review and @-");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].Text, "stdin:\ndiff --git a b");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"attached stdin (19 bytes)"}));
  EXPECT_EQ(reads, 1);

  StdinReader failing = []() -> Result<std::string> { return Error::failed("read standard input: bad"); };
  EXPECT_EQ(resolveAttachments("@-", failing).notes,
            (std::vector<std::string>{"stdin: read error: read standard input: bad"}));

  // Without a reader "-" is an ordinary path.
  resolvedPrompt plain = resolveAttachments("review @-");
  EXPECT_EQ(plain.notes, (std::vector<std::string>{"file '-': not found"}));
}

}  // namespace
}  // namespace nusk
