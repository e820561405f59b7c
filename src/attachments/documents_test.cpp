#include "attachments/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/references.h"
#include "base/json_writer.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

std::string messageJson(const Message& message) {
  std::string out;
  JsonWriter w(out);
  writeMessage(w, message);
  return out;
}

class Documents : public ::testing::Test {
 protected:
  testing::TempDir temp_{"nusk-docs-"};
  testing::InDirectory in_{temp_.path(), temp_.path()};
};

// What each file becomes, by its first bytes or its extension, and the notes, byte for byte.
TEST_F(Documents, EachKindBecomesItsPart) {
  struct Case {
    const char* name;
    const char* content;
    const char* part;  // the part after the prompt's text part
    const char* note;
  };
  const Case cases[] = {
      {"paper.pdf", "%PDF-1.4\n",
       R"({"type":"file","file":{"filename":"paper.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQK"}})",
       "attached paper.pdf (PDF, 9 bytes)"},
      // Decided by the first bytes, whatever the name.
      {"scan", "%PDF-",
       R"({"type":"file","file":{"filename":"scan","file_data":"data:application/pdf;base64,JVBERi0="}})",
       "attached scan (PDF, 5 bytes)"},
      {"talk.mp3", "ID3", R"({"type":"input_audio","input_audio":{"data":"SUQz","format":"mp3"}})",
       "attached talk.mp3 (audio, 3 bytes)"},
      {"NOTE.WAV", "RIFF", R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}})",
       "attached NOTE.WAV (audio, 4 bytes)"},
      {"a.flac", "fL", R"({"type":"input_audio","input_audio":{"data":"Zkw=","format":"flac"}})",
       "attached a.flac (audio, 2 bytes)"},
      // The image table comes first, and a text file that merely mentions PDF stays text.
      {"pic.png", "%PDF-", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,JVBERi0="}})",
       "attached pic.png (5 bytes)"},
      {"notes.txt", "about %PDF-", R"({"type":"text","text":"notes.txt:\nabout %PDF-"})",
       "attached notes.txt (11 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(temp_.file(c.name), c.content);
    resolvedPrompt resolved = resolveAttachments(std::string("read @") + c.name);
    EXPECT_EQ(resolved.notes, std::vector<std::string>{c.note});
    EXPECT_EQ(messageJson(buildMessage("user", resolved.text, resolved.parts)),
              std::string(R"({"role":"user","content":[{"type":"text","text":"read"},)") + c.part + "]}");
  }
}

// Where a document may not go, it is not attached: one note, and the reference stays in the text.
TEST_F(Documents, RefusedWhereTheyCannotGo) {
  testing::writeFile(temp_.file("a.pdf"), "%PDF-1.7");
  testing::writeFile(temp_.file("b.ogg"), "OggS");
  const std::string models[] = {"text", "image"};
  const std::string withFiles[] = {"text", "file"};
  struct Case {
    const char* name;
    DocumentPolicy policy;
    std::vector<std::string> notes;
    std::size_t parts;
  };
  const Case cases[] = {
      {"image prompt",
       DocumentPolicy::imagePrompt(),
       {"not attached a.pdf: image prompts take no PDF files", "not attached b.ogg: image prompts take no audio"},
       0},
      {"system prompt",
       DocumentPolicy::systemPrompt(),
       {"not attached a.pdf: the system prompt takes no PDF files",
        "not attached b.ogg: the system prompt takes no audio"},
       0},
      {"model without files or audio",
       DocumentPolicy::forModel("m/x", models),
       {"not attached a.pdf: m/x takes no files", "not attached b.ogg: m/x takes no audio"},
       0},
      {"model with files",
       DocumentPolicy::forModel("m/x", withFiles),
       {"attached a.pdf (PDF, 8 bytes)", "not attached b.ogg: m/x takes no audio"},
       1},
      {"model whose row says nothing",
       DocumentPolicy::forModel("m/x", {}),
       {"attached a.pdf (PDF, 8 bytes)", "attached b.ogg (audio, 4 bytes)"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolvedPrompt resolved = resolveAttachments("see @a.pdf and @b.ogg", nullptr, c.policy);
    EXPECT_EQ(resolved.notes, c.notes);
    EXPECT_EQ(resolved.parts.size(), c.parts);
    EXPECT_FALSE(resolved.missing);
    if (c.parts == 0) {
      EXPECT_EQ(resolved.text, "see @a.pdf and @b.ogg");
    }
  }
}

// The conversation keeps the PDF files of a prompt, not its images, sounds or text files.
TEST(KeptDocumentParts, OnlyFiles) {
  const std::vector<ContentPart> parts = {ContentPart::text("t"), ContentPart::image("data:image/png;base64,AA=="),
                                          ContentPart::file("a.pdf", "data:application/pdf;base64,JVBERi0="),
                                          ContentPart::audio("SUQz", "mp3")};
  const std::vector<ContentPart> kept = keptDocumentParts(parts);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].File->Filename, "a.pdf");
}

// The service's file annotations go back with the assistant message as they came, in their place
// after its content; a message without them is written as before.
TEST(FileAnnotationList, WrittenAfterTheContent) {
  Message reply{"assistant", std::string("ok")};
  EXPECT_EQ(messageJson(reply), R"({"role":"assistant","content":"ok"})");
  EXPECT_FALSE(fileAnnotationList({}));
  reply.Annotations =
      fileAnnotationList({R"({"hash":"h1","name":"a.pdf","content":[{"type":"text","text":"x\u00e9"}]})", "not json"});
  EXPECT_EQ(messageJson(reply),
            R"({"role":"assistant","content":"ok","annotations":[{"file":{"content":[{"text":"xé","type":"text"}],)"
            R"("hash":"h1","name":"a.pdf"},"type":"file"}]})");
}

}  // namespace
}  // namespace nusk
