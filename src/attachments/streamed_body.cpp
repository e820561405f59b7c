#include "attachments/streamed_body.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "sys/io.h"

namespace nusk {
namespace {

// The most bytes a piece may hold back for the next: the start of a character, or what base64
// encodes only in threes.
constexpr std::size_t kMostCarried = 3;

// The fewest bytes of a file read at a time straight into the connection's buffer (fewer only at
// the file's end).
constexpr std::size_t kLeastDirect = std::size_t{64} << 10;

// The bytes at the end of `s` that begin a character which may go on after it. Cutting before
// them leaves no character of valid UTF-8 in two, so each piece escapes as it would within the
// whole.
std::size_t unfinishedCharacter(std::string_view s) {
  for (std::size_t back = 1; back <= kMostCarried && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

Error changed(const std::string& path) { return Error::failed(path + " changed while the request was being sent"); }

Status unchanged(const FileReference& file) {
  Result<FileStamp> now = fileStamp(file.file->get(), file.path);
  if (!now) return now.error();
  if (!(*now == file.stamp)) return changed(file.path);
  return ok();
}

// One file's bytes from `from` to `to`, read a block at a time and escaped (text) or put in base64
// (images) piece by piece; the file must be as it was when it was looked at, also once it has been
// read.
class SpanEncoder {
 public:
  // `plain`: the text is known to be valid UTF-8 without a line separator (its count found it so).
  SpanEncoder(const FileReference& file, std::uint64_t from, std::uint64_t to, char* buffer, std::size_t block,
              bool plain = false)
      : file_(file), at_(from), to_(to), buffer_(buffer), block_(block), plain_(plain) {}

  // Reads the next piece, of at most `most` bytes of the file (a block when 0), whose encoding
  // encodedSize() counts and write() writes; false once the span is done.
  Result<bool> next(std::size_t most = 0) {
    if (at_ >= to_) return false;
    std::memcpy(buffer_, carry_.data(), carry_.size());
    const std::size_t limit = most == 0 ? block_ : std::min(most, block_);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, to_ - at_));
    Result<std::size_t> got = readAt(file_.file->get(), at_, buffer_ + carry_.size(), wanted, file_.path);
    if (!got) return got.error();
    if (*got == 0) return changed(file_.path);
    at_ += *got;
    const bool last = at_ >= to_;
    const std::string_view read(buffer_, carry_.size() + *got);
    std::size_t take = read.size();
    if (text()) {
      if (!last) take -= unfinishedCharacter(read);
    } else if (!last) {
      take -= take % 3;
    }
    piece_ = read.substr(0, take);
    carry_.assign(read.substr(take));
    if (last) {
      if (Status same = unchanged(file_); !same) return same.error();
    }
    return true;
  }

  // With `plain`, whether the piece is text that is valid UTF-8 without a line separator.
  std::size_t encodedSize(bool* plain = nullptr) const {
    return text() ? jsonEscapedSize(piece_, plain) : (piece_.size() + 2) / 3 * 4;
  }

  // Writes the piece's encoding at `out`, encodedSize() bytes, and returns its end.
  char* write(char* out) const {
    return text() ? writeJsonStringContent(out, piece_, plain_) : writeBase64(out, piece_);
  }

  // The most bytes of the file that the next piece may read for its encoding to fit in `room`
  // whatever they hold (an escape takes at most six bytes).
  std::size_t fitting(std::size_t room) const {
    const std::size_t bytes = text() ? room / 6 : room / 4 * 3;
    return bytes > carry_.size() ? bytes - carry_.size() : 0;
  }
  std::uint64_t left() const { return to_ - at_; }

 private:
  bool text() const { return file_.encoding == FileReference::Encoding::Text; }

  const FileReference& file_;
  std::uint64_t at_;
  std::uint64_t to_;
  char* buffer_;  // room for the carried bytes and a block
  std::size_t block_;
  bool plain_;
  std::string carry_;
  std::string_view piece_;  // in buffer_
};

// The bytes of a text file that its part holds: without the white space at either end, as
// trimSpace leaves a whole file. Only the white space and a few bytes beside it are read.
Result<std::uint64_t> textStart(const FileReference& file, char* buffer, std::size_t block) {
  const std::uint64_t size = file.stamp.size;
  std::uint64_t start = 0;
  while (start < size) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - start));
    Result<std::size_t> got = readAt(file.file->get(), start, buffer, wanted, file.path);
    if (!got) return got.error();
    if (*got != wanted) return changed(file.path);
    const std::size_t space = leadingSpaceEnd(std::string_view(buffer, wanted));
    if (space == wanted) {
      start += space;
      continue;
    }
    // Stopped near the end of the piece, maybe at a character cut in two there: read again from
    // that character.
    if (start + wanted >= size || space + kMostCarried < wanted || space == 0) return start + space;
    start += space;
  }
  return size;
}

Result<std::uint64_t> textEnd(const FileReference& file, std::uint64_t start, char* buffer, std::size_t block) {
  std::uint64_t end = file.stamp.size;
  while (end > start) {
    const std::uint64_t from = end - std::min<std::uint64_t>(block, end - start);
    const auto wanted = static_cast<std::size_t>(end - from);
    Result<std::size_t> got = readAt(file.file->get(), from, buffer, wanted, file.path);
    if (!got) return got.error();
    if (*got != wanted) return changed(file.path);
    const std::size_t kept = trailingSpaceStart(std::string_view(buffer, wanted));
    // Near the start of the piece the last character may have begun before it: read again with
    // what comes before.
    if (kept > kMostCarried || from == start) return from + kept;
    end = from + kept;
  }
  return end;
}

// The escaped size of a text file's bytes, and whether they are all valid UTF-8 without a line
// separator.
struct Counted {
  std::uint64_t size = 0;
  bool plain = true;
};

// The Counted of a text file's bytes from `from` to `to`, in the pieces the send cuts.
Result<Counted> escapedSize(const FileReference& file, std::uint64_t from, std::uint64_t to, char* buffer,
                            std::size_t block) {
  SpanEncoder encoder(file, from, to, buffer, block);
  Counted counted;
  while (true) {
    Result<bool> more = encoder.next();
    if (!more) return more.error();
    if (!*more) return counted;
    bool plain = false;
    counted.size += encoder.encodedSize(&plain);
    counted.plain = counted.plain && plain;
  }
}

// The first place at or after `at` (up to `to`) where no character can be cut in two: a byte
// that does not continue a character. Whatever comes before it, a character of valid UTF-8 ends
// there and an invalid one is escaped byte by byte, so the text escapes on each side as within
// the whole.
Result<std::uint64_t> characterStart(const FileReference& file, std::uint64_t at, std::uint64_t to) {
  char bytes[16];
  while (at < to) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, to - at));
    Result<std::size_t> got = readAt(file.file->get(), at, bytes, wanted, file.path);
    if (!got) return got.error();
    if (*got == 0) return changed(file.path);
    for (std::size_t k = 0; k < *got; ++k) {
      if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80) return at + k;
    }
    at += *got;
  }
  return to;
}

// The most threads that count a large text file, each a stretch of it with a block of its own.
constexpr std::size_t kCountingThreads = 4;

// escapedSize, on several threads for a file of several blocks: the stretches are cut where no
// character is cut in two, so their sizes add up to the whole's.
Result<Counted> countedSize(const FileReference& file, std::uint64_t from, std::uint64_t to, char* buffer,
                            std::size_t block) {
  const std::size_t stretches =
      static_cast<std::size_t>(std::min<std::uint64_t>(kCountingThreads, (to - from) / (2 * block)));
  if (stretches <= 1) return escapedSize(file, from, to, buffer, block);
  std::vector<std::uint64_t> cuts{from};
  for (std::size_t k = 1; k < stretches; ++k) {
    Result<std::uint64_t> cut = characterStart(file, std::max(cuts.back(), from + (to - from) / stretches * k), to);
    if (!cut) return cut.error();
    cuts.push_back(*cut);
  }
  cuts.push_back(to);
  std::vector<std::optional<Result<Counted>>> sizes(stretches);
  {
    std::vector<std::jthread> counting;
    for (std::size_t k = 1; k < stretches; ++k) {
      counting.emplace_back([&, k] {
        auto own = std::make_unique_for_overwrite<char[]>(block + kMostCarried);
        sizes[k].emplace(escapedSize(file, cuts[k], cuts[k + 1], own.get(), block));
      });
    }
    sizes[0].emplace(escapedSize(file, cuts[0], cuts[1], buffer, block));
  }
  // Valid UTF-8 on each side of a place where no character is cut is valid UTF-8 joined.
  Counted counted;
  for (const std::optional<Result<Counted>>& stretch : sizes) {
    if (!*stretch) return stretch->error();
    counted.size += (*stretch)->size;
    counted.plain = counted.plain && (*stretch)->plain;
  }
  return counted;
}

// One stretch of the body: JSON of the body string, or a file's content.
struct Span {
  std::size_t jsonStart = 0;  // in the body string, when there is no file
  std::size_t jsonEnd = 0;
  const FileReference* file = nullptr;
  std::uint64_t from = 0;  // the file's bytes that go in
  std::uint64_t to = 0;
  bool plain = false;  // text found valid UTF-8 without a line separator when it was counted
};

class FileBody : public RequestBodySource {
 public:
  FileBody(std::string body, std::vector<FileReference> references, std::size_t block)
      : body_(std::move(body)),
        files_(std::move(references)),
        block_(std::max<std::size_t>(block, 4)),
        buffer_(std::make_unique<char[]>(block_ + kMostCarried)) {}

  // Finds where each file goes and counts the bytes of the whole body.
  Status prepare() {
    std::vector<std::pair<std::size_t, const FileReference*>> places;
    for (const FileReference& file : files_) {
      const std::size_t at = body_.find(file.token);
      if (at == std::string::npos) return Error::failed("the request body has no place for " + file.path);
      places.emplace_back(at, &file);
    }
    std::sort(places.begin(), places.end());
    std::size_t json = 0;
    for (const auto& [at, file] : places) {
      if (Status same = unchanged(*file); !same) return same;
      spans_.push_back(Span{json, at, nullptr, 0, 0});
      Span span{0, 0, file, 0, file->stamp.size};
      if (file->encoding == FileReference::Encoding::Text) {
        Result<std::uint64_t> start = textStart(*file, buffer_.get(), block_);
        if (!start) return start.error();
        span.from = *start;
        Result<std::uint64_t> end = textEnd(*file, span.from, buffer_.get(), block_);
        if (!end) return end.error();
        span.to = *end;
        // The counting pass: the escapes of the bytes that will be sent.
        Result<Counted> counted = countedSize(*file, span.from, span.to, buffer_.get(), block_);
        if (!counted) return counted.error();
        size_ += counted->size;
        span.plain = counted->plain;
      } else {
        size_ += (file->stamp.size + 2) / 3 * 4;
      }
      spans_.push_back(span);
      json = at + file->token.size();
    }
    spans_.push_back(Span{json, body_.size(), nullptr, 0, 0});
    for (const Span& span : spans_) size_ += span.jsonEnd - span.jsonStart;
    return ok();
  }

  std::uint64_t size() const override { return size_; }

  Status rewind() override {
    for (const FileReference& file : files_) {
      if (Status same = unchanged(file); !same) return same;
    }
    span_ = 0;
    at_ = 0;
    pendingSize_ = 0;
    pendingAt_ = 0;
    encoder_.reset();
    return ok();
  }

  Result<std::size_t> read(char* buffer, std::size_t room) override {
    std::size_t given = 0;
    while (given < room) {
      if (pendingAt_ < pendingSize_) {
        const std::size_t n = std::min(room - given, pendingSize_ - pendingAt_);
        std::memcpy(buffer + given, pending_.get() + pendingAt_, n);
        pendingAt_ += n;
        given += n;
        continue;
      }
      if (span_ >= spans_.size()) break;
      const Span& span = spans_[span_];
      if (!span.file) {
        const std::size_t n = std::min<std::size_t>(room - given, span.jsonEnd - span.jsonStart - at_);
        std::memcpy(buffer + given, body_.data() + span.jsonStart + at_, n);
        given += n;
        at_ += n;
        if (span.jsonStart + at_ >= span.jsonEnd) {
          ++span_;
          at_ = 0;
        }
        continue;
      }
      if (!encoder_) encoder_.emplace(*span.file, span.from, span.to, buffer_.get(), block_, span.plain);
      // Written straight into the connection's buffer while a piece worth reading surely fits
      // there; else, with nothing given yet, one block kept for the next calls.
      const std::size_t fitting = encoder_->fitting(room - given);
      if (encoder_->left() > 0 && fitting < std::min<std::uint64_t>(encoder_->left(), kLeastDirect)) {
        if (given > 0) break;
      } else {
        Result<bool> more = encoder_->next(fitting);
        if (!more) return more.error();
        if (!*more) {
          encoder_.reset();
          ++span_;
          continue;
        }
        given = static_cast<std::size_t>(encoder_->write(buffer + given) - buffer);
        continue;
      }
      Result<bool> more = encoder_->next();
      if (!more) return more.error();
      if (!*more) {
        encoder_.reset();
        ++span_;
        continue;
      }
      const std::size_t n = encoder_->encodedSize();
      if (n > pendingRoom_) {
        pending_ = std::make_unique_for_overwrite<char[]>(n);
        pendingRoom_ = n;
      }
      encoder_->write(pending_.get());
      pendingSize_ = n;
      pendingAt_ = 0;
    }
    return given;
  }

 private:
  std::string body_;  // the JSON around the files, their tokens included
  std::vector<FileReference> files_;
  std::vector<Span> spans_;
  std::size_t block_;
  std::unique_ptr<char[]> buffer_;  // the carried bytes and one block of a file
  std::uint64_t size_ = 0;
  // Where the send has got to.
  std::size_t span_ = 0;
  std::size_t at_ = 0;  // within a JSON span
  std::optional<SpanEncoder> encoder_;
  std::unique_ptr<char[]> pending_;  // encoded bytes not yet handed out
  std::size_t pendingRoom_ = 0;
  std::size_t pendingSize_ = 0;
  std::size_t pendingAt_ = 0;
};

}  // namespace

Result<std::shared_ptr<RequestBodySource>> streamedBody(std::string body, std::vector<FileReference> references,
                                                        std::size_t blockBytes) {
  auto made = std::make_shared<FileBody>(std::move(body), std::move(references), blockBytes);
  if (Status prepared = made->prepare(); !prepared) return prepared.error();
  return std::shared_ptr<RequestBodySource>(std::move(made));
}

}  // namespace nusk
