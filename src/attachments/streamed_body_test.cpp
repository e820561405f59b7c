#include "attachments/streamed_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "service/chat_request.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;

class StreamedBody : public ::testing::Test {
 protected:
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // The body as it is written whole today, from files read into their parts.
  static std::string wholeBody(const std::string& prompt) {
    resolvedPrompt read = resolveAttachments(prompt);
    RequestMessages messages;
    messages.take(buildMessage("user", read.text, std::move(read.parts)));
    return chatRequestBody(RequestOptions{"m/x"}, std::move(messages));
  }

  static std::shared_ptr<RequestBodySource> streamed(const std::string& prompt, std::size_t block) {
    resolvedPrompt deferred = resolveAttachments(prompt, nullptr, {}, FileContent::Deferred);
    RequestMessages messages;
    messages.take(buildMessage("user", deferred.text, std::move(deferred.parts)));
    Result<std::shared_ptr<RequestBodySource>> body = streamedBody(
        chatRequestBody(RequestOptions{"m/x"}, std::move(messages)), std::move(deferred.references), block);
    EXPECT_TRUE(body) << (body ? "" : body.error().message);
    return body ? *body : nullptr;
  }

  // Everything the source gives, `room` bytes at a time at most.
  static Result<std::string> drain(RequestBodySource& source, std::size_t room) {
    std::string out;
    std::string buffer(room, '\0');
    while (true) {
      Result<std::size_t> got = source.read(buffer.data(), room);
      if (!got) return got.error();
      if (*got == 0) return out;
      out.append(buffer, 0, *got);
    }
  }

  testing::TempDir temp_{"nusk-body-"};
  testing::InDirectory in_{temp_.path(), temp_.path()};
};

// Whatever the pieces the files are read in, the body is byte for byte the one written whole,
// and its size is known before it is sent.
TEST_F(StreamedBody, SameBytesAsTheBodyWrittenWhole) {
  std::string everyByte;
  for (int i = 1; i < 256; ++i) everyByte += static_cast<char>(i);
  const struct {
    std::string name;
    std::string content;
  } files[] = {
      {"plain.txt", "\n\n  hello <b> & \"quotes\" \\ back\tslash\n\n"},
      {"utf8.txt", "\xe3\x80\x80\xc2\xa0 caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 line\xe2\x80\xa9\v\xe3\x80\x80"},
      {"invalid.txt", "\xe2\x80 \xc3\x28 \x80\x80\x80\x80 \xff\xfe \xf0\x9f\x98 end \xe2"},
      {"spaces.txt", " \t\n\xe2\x80\x83\xc2\x85\x0b\x0c\r  "},
      {"empty.txt", ""},
      {"bytes.txt", everyByte.substr(1)},  // no NUL: text with every control and invalid byte
      {"pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + everyByte},
      {"one.gif", "G"},
      {"two.jpg", "GI"},
  };
  std::string prompt = "compare";
  for (const auto& f : files) {
    write(f.name, f.content);
    prompt += " @" + f.name;
  }
  const std::string expected = wholeBody(prompt + " and @plain.txt");
  for (std::size_t block : {std::size_t{4}, std::size_t{5}, std::size_t{7}, std::size_t{64}, kBodyBlockBytes}) {
    for (std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << "block " << block << ", room " << room);
      std::shared_ptr<RequestBodySource> body = streamed(prompt + " and @plain.txt", block);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), expected.size());
      ASSERT_TRUE(body->rewind());
      Result<std::string> sent = drain(*body, room);
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(*sent, expected);
    }
  }

  // A try after another sends the same bytes from the start.
  std::shared_ptr<RequestBodySource> body = streamed(prompt, 5);
  std::string buffer(100, '\0');
  ASSERT_TRUE(body->read(buffer.data(), buffer.size()));
  ASSERT_TRUE(body->rewind());
  Result<std::string> again = drain(*body, 333);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wholeBody(prompt));
}

// Files larger than a piece that is encoded straight into the connection's buffer: pieces cut to
// the room left there, at any room, give the body written whole.
TEST_F(StreamedBody, LargeFilesAtAnyRoom) {
  static const std::string_view kParts[] = {"word ",        "line\n",
                                            "\"q\"",        "<&>",
                                            "\\",           "\t",
                                            "\x01",         "caf\xc3\xa9 ",
                                            "\xe6\x97\xa5", "\xf0\x9f\x99\x82",
                                            "\xe2\x80\xa8", "\xe2\x80",
                                            "\xff",         "0123456789abcdefghijklmnopqrstuv"};
  std::mt19937 random(5);
  std::string text = "start ";
  while (text.size() < 400'000) text += kParts[random() % std::size(kParts)];
  std::string image("\x89PNG\r\n\x1a\n", 8);
  while (image.size() < 300'001) image += static_cast<char>(random());
  write("large.txt", text + " end");
  write("large.png", image);
  const std::string prompt = "read @large.txt and @large.png";
  const std::string expected = wholeBody(prompt);
  for (std::size_t room : {std::size_t{1} << 16, std::size_t{100'003}, std::size_t{1} << 20, std::size_t{2} << 20}) {
    for (std::size_t block : {std::size_t{70'001}, kBodyBlockBytes}) {
      SCOPED_TRACE(::testing::Message() << "block " << block << ", room " << room);
      std::shared_ptr<RequestBodySource> body = streamed(prompt, block);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), expected.size());
      ASSERT_TRUE(body->rewind());
      Result<std::string> sent = drain(*body, room);
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_TRUE(*sent == expected);
    }
  }
}

// A large text file is read in blocks: what is trimmed at its ends may run over several.
TEST_F(StreamedBody, WhiteSpaceAcrossBlocks) {
  const std::string middle = "x\xe3\x80\x80y";
  for (std::size_t run : {std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{40}}) {
    std::string space;
    for (std::size_t i = 0; i < run; ++i) space += i % 2 ? "\xe3\x80\x80" : " ";
    write("big.txt", space + middle + space);
    for (std::size_t block : {std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{8}}) {
      SCOPED_TRACE(::testing::Message() << "run " << run << ", block " << block);
      std::shared_ptr<RequestBodySource> body = streamed("@big.txt", block);
      ASSERT_TRUE(body);
      Result<std::string> sent = drain(*body, 7);
      ASSERT_TRUE(sent);
      EXPECT_EQ(*sent, wholeBody("@big.txt"));
      EXPECT_EQ(body->size(), sent->size());
    }
  }
}

// A file that changes after it was counted fails the send, before the next try or at the end of
// its bytes while they are sent; a changed modification time alone is enough.
TEST_F(StreamedBody, AFileThatChangesFailsTheRequest) {
  const std::string changed = "a.txt changed while the request was being sent";
  write("a.txt", std::string(50, 'a'));
  write("pic.png", "PNG");

  std::shared_ptr<RequestBodySource> grown = streamed("@a.txt", 8);
  std::ofstream("a.txt", std::ios::app) << "more";
  Status rewound = grown->rewind();
  ASSERT_FALSE(rewound);
  EXPECT_EQ(rewound.error().message, changed);

  write("a.txt", std::string(50, 'a'));
  std::shared_ptr<RequestBodySource> touched = streamed("@a.txt @pic.png", 8);
  ASSERT_TRUE(touched->rewind());
  std::string buffer(10, '\0');
  ASSERT_TRUE(touched->read(buffer.data(), buffer.size()));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "a.txt", times, 0), 0);
  Result<std::string> rest = drain(*touched, 10);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message, changed);

  // Changed between being looked at and the counting pass.
  resolvedPrompt deferred = resolveAttachments("@pic.png", nullptr, {}, FileContent::Deferred);
  write("pic.png", "PNG!");
  RequestMessages messages;
  messages.take(buildMessage("user", deferred.text, std::move(deferred.parts)));
  Result<std::shared_ptr<RequestBodySource>> counted =
      streamedBody(chatRequestBody(RequestOptions{"m/x"}, std::move(messages)), std::move(deferred.references));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message, "pic.png changed while the request was being sent");
}

// Only the first 64 KiB of a file are read before the body is sent; the notes are those of a
// file read whole.
TEST_F(StreamedBody, NotesAsForFilesReadWhole) {
  write("a.txt", "  a  ");
  write("pic.png", "PNG");
  write("blob.bin", std::string("\0\1", 2));
  fs::create_directory("dir");
  const std::string prompt = "@a.txt @pic.png @blob.bin @dir @gone @a.txt";
  resolvedPrompt read = resolveAttachments(prompt);
  resolvedPrompt deferred = resolveAttachments(prompt, nullptr, {}, FileContent::Deferred);
  EXPECT_EQ(deferred.notes, read.notes);
  EXPECT_EQ(deferred.text, read.text);
  EXPECT_EQ(deferred.missing, read.missing);
  EXPECT_EQ(deferred.references.size(), 2u);
  EXPECT_TRUE(read.references.empty());
}

}  // namespace
}  // namespace nusk
