#include "attachments/references.h"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "base/base64.h"
#include "base/utf8.h"
#include "sys/io.h"
#include "sys/streams.h"
#include "term/style.h"

namespace nusk {
namespace {

// The reference that names standard input when a StdinReader is given.
constexpr std::string_view kStdinReference = "-";

struct candidate {
  std::size_t start;  // offset of the "@"
  std::size_t end;    // offset just past the whole reference
  std::string path;   // trimmed and expanded: the string used to open the file
};

// Byte-wise matching: the delimiters are ASCII, and invalid UTF-8 in a path stays part of it.
RE2::Options bytePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Compiled once, on first use. The run is greedy and goes up to the next whitespace, so
// punctuation after a path is caught too and has to be trimmed later.
const RE2& referencePattern() {
  static const RE2 pattern("@(\\S+)", bytePatternOptions());
  return pattern;
}

const RE2& spaceRunPattern() {
  static const RE2 pattern("  +", bytePatternOptions());
  return pattern;
}

std::string_view imageMIMEType(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return {};
}

// What may follow a path without being part of it.
constexpr std::string_view kTrailing = ".,!?;:])}'\"";

std::string trimReferenceEnd(std::string_view run) {
  while (!run.empty() && kTrailing.find(run.back()) != std::string_view::npos) run.remove_suffix(1);
  return std::string(run);
}

// The white space that ends a reference (the reference pattern's \S is anything else).
bool endsReference(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct quotedName {
  std::string written;  // the name between the quotes, before "~/" is expanded
  std::size_t end;      // offset just past the closing quote and the punctuation after it
};

// `@"name with spaces"` or `@'...'` at `at`: the name runs to the next quote of the same kind on
// the same line, and only trailing punctuation may follow that quote before white space.
std::optional<quotedName> quotedReading(std::string_view prompt, std::size_t at) {
  if (at + 1 >= prompt.size()) return std::nullopt;
  const char quote = prompt[at + 1];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t open = at + 2;
  const std::size_t close = prompt.find(quote, open);
  if (close == std::string_view::npos || close == open) return std::nullopt;
  const std::string_view name = prompt.substr(open, close - open);
  if (name.find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t end = close + 1;
  while (end < prompt.size() && kTrailing.find(prompt[end]) != std::string_view::npos) ++end;
  if (end < prompt.size() && !endsReference(prompt[end])) return std::nullopt;
  return quotedName{std::string(name), end};
}

// How much of a file tells whether it is binary.
constexpr std::size_t kSniffBytes = std::size_t{64} * 1024;

// A file that is not text, as git and grep tell: a NUL byte in its first 64 KiB.
bool looksBinary(std::string_view content) {
  return content.substr(0, kSniffBytes).find('\0') != std::string_view::npos;
}

// A name for the place of a file's content in a part, unlike any text a prompt holds.
std::string newToken() {
  static const std::string session = [] {
    std::random_device random;
    std::string hex;
    for (int i = 0; i < 4; ++i) {
      char word[9];
      std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
      hex += word;
    }
    return hex;
  }();
  static unsigned next = 0;
  return "nuskfile" + session + "n" + std::to_string(next++);
}

// A file opened and looked at, not read: its stamp and its first 64 KiB.
struct Peek {
  std::shared_ptr<UniqueFd> file = std::make_shared<UniqueFd>();
  FileStamp stamp;
  std::string head;
};

Result<Peek> peekFile(const std::string& path) {
  Peek peek;
  // Opened as a whole read would open it, so that a directory or a device fails the same way.
  Status opened = readFileInPieces(
      path,
      [&peek](std::string_view piece) {
        peek.head.assign(piece);
        return false;
      },
      peek.file.get());
  if (!opened) return opened.error();
  Result<FileStamp> stamp = fileStamp(peek.file->get(), path);
  if (!stamp) return stamp.error();
  peek.stamp = *stamp;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(stamp->size, kSniffBytes));
  if (peek.head.size() < wanted) {
    const std::size_t had = peek.head.size();
    peek.head.resize(wanted);
    Result<std::size_t> got = readAt(peek.file->get(), had, peek.head.data() + had, wanted - had, path);
    if (!got) return got.error();
    peek.head.resize(had + *got);
  }
  return peek;
}

std::string lowerExtension(const std::string& path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return ext;
}

std::string attachedNote(const std::string& path, std::uint64_t size) {
  return "attached " + path + " (" + std::to_string(size) + " bytes)";
}

std::string binaryNote(const std::string& path, std::uint64_t size) {
  return "not attached " + path + ": binary file (" + std::to_string(size) + " bytes)";
}

// The part of a file left for the body to read, with its note; false when it is not attached.
enum class Unread { Attached, NotAttached, ReadWhole };

// A PDF file or a sound is read whole as its own part (see attachments/documents.h): ReadWhole.
Unread attachUnread(resolvedPrompt& result, const std::string& path) {
  Result<Peek> peek = peekFile(path);
  if (!peek) {
    result.notes.push_back(path + ": read error: " + peek.error().message);
    return Unread::NotAttached;
  }
  const std::string extension = lowerExtension(path);
  const std::string_view mime = imageMIMEType(extension);
  if (mime.empty() && documentKind(extension, peek->head) != DocumentKind::None) return Unread::ReadWhole;
  FileReference reference{newToken(), path, FileReference::Encoding::Text, std::move(peek->file), peek->stamp};
  if (!mime.empty()) {
    reference.encoding = FileReference::Encoding::Base64;
    result.parts.push_back(ContentPart::image("data:" + std::string(mime) + ";base64," + reference.token));
  } else if (looksBinary(peek->head)) {
    result.notes.push_back(binaryNote(path, peek->stamp.size));
    result.missing = true;
    return Unread::NotAttached;
  } else {
    result.parts.push_back(ContentPart::text(path + ":\n" + reference.token));
  }
  result.notes.push_back(attachedNote(path, peek->stamp.size));
  result.references.push_back(std::move(reference));
  return Unread::Attached;
}

}  // namespace

// Handles "~/" alone: "~" and "~name/x" stay as typed, as does everything when HOME is unset or
// empty. Dropping just the "~" keeps the slash, so "~/n.md" with HOME "/h" gives "/h/n.md".
std::string expandHome(const std::string& path) {
  if (path.size() < 2 || path[0] != '~' || path[1] != '/') return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  return home + path.substr(1);
}

resolvedPrompt resolveAttachments(const std::string& prompt, const StdinReader& stdinReader,
                                  const DocumentPolicy& documents, FileContent reading) {
  resolvedPrompt result;
  std::vector<candidate> candidates;

  const re2::StringPiece input(prompt);
  re2::StringPiece groups[2];  // the whole match and the run after "@"
  std::size_t pos = 0;
  while (pos < prompt.size() && referencePattern().Match(input, pos, prompt.size(), RE2::UNANCHORED, groups, 2)) {
    const re2::StringPiece& whole = groups[0];
    const auto start = static_cast<std::size_t>(whole.data() - prompt.data());
    std::size_t end = start + whole.size();
    pos = end;
    if (start > 0) {
      const char before = prompt[start - 1];
      if (before != ' ' && before != '\t' && before != '\n') continue;
    }
    std::string written = trimReferenceEnd(std::string_view(prompt).substr(start + 1, end - start - 1));
    // A quoted name, unless the run up to the first white space names a file itself.
    if (std::optional<quotedName> quoted = quotedReading(prompt, start);
        quoted && (written.empty() || !pathExists(expandHome(written)))) {
      written = std::move(quoted->written);
      end = pos = quoted->end;
    }
    if (written.empty()) continue;
    if (written == kStdinReference && stdinReader) {
      candidates.push_back({start, end, written});
      continue;
    }
    std::string path = expandHome(written);
    if (!pathExists(path)) {
      result.notes.push_back("file '" + written + "': not found");
      result.missing = true;
      continue;
    }
    candidates.push_back({start, end, std::move(path)});
  }
  if (candidates.empty()) {
    result.text = prompt;
    return result;
  }

  std::set<std::string> attached;
  std::vector<const candidate*> removed;
  for (const candidate& c : candidates) {
    if (attached.count(c.path)) continue;
    const bool fromStdin = c.path == kStdinReference && stdinReader;
    const std::string shownPath = fromStdin ? std::string("stdin") : c.path;
    if (!fromStdin && reading == FileContent::Deferred) {
      const Unread unread = attachUnread(result, c.path);
      if (unread == Unread::Attached) {
        removed.push_back(&c);
        attached.insert(c.path);
      }
      if (unread != Unread::ReadWhole) continue;
    }
    // Room for the "PATH:\n" that a text part puts in front: the part is made in the same buffer.
    Result<std::string> content = fromStdin ? stdinReader() : readWholeFile(c.path, shownPath.size() + 2);
    if (!content) {
      result.notes.push_back(shownPath + ": read error: " + content.error().message);
      continue;
    }
    const std::size_t size = content->size();
    const std::string extension = fromStdin ? std::string() : lowerExtension(c.path);
    std::string_view mime = imageMIMEType(extension);
    if (const DocumentKind kind = fromStdin || !mime.empty() ? DocumentKind::None : documentKind(extension, *content);
        kind != DocumentKind::None) {
      if (const std::string& refusal = documents.refusal(kind); !refusal.empty()) {
        result.notes.push_back(refusedDocumentNote(shownPath, refusal));
        continue;
      }
      result.parts.push_back(documentPart(kind, c.path, extension, *content));
      removed.push_back(&c);
      result.notes.push_back(attachedDocumentNote(kind, shownPath, size));
      attached.insert(c.path);
      continue;
    }
    if (!mime.empty()) {
      std::string url;
      url.reserve(5 + mime.size() + 8 + (size + 2) / 3 * 4);
      url.append("data:").append(mime).append(";base64,");
      appendBase64(url, *content);
      result.parts.push_back(ContentPart::image(std::move(url)));
    } else if (looksBinary(*content)) {
      // Not sent as text: left in the prompt, and asked about as a missing file is.
      result.notes.push_back(binaryNote(shownPath, size));
      result.missing = true;
      continue;
    } else {
      // Trimmed and prefixed in place: a large text file is held once.
      std::string& text = *content;
      const std::string_view trimmed = trimSpace(text);
      const auto leading = static_cast<std::size_t>(trimmed.data() - text.data());
      text.resize(leading + trimmed.size());
      text.replace(0, leading, shownPath + ":\n");
      result.parts.push_back(ContentPart::text(std::move(text)));
    }
    removed.push_back(&c);
    result.notes.push_back(attachedNote(shownPath, size));
    attached.insert(c.path);
  }

  std::string text;
  std::size_t copied = 0;
  for (const candidate* c : removed) {
    text.append(prompt, copied, c->start - copied);
    copied = c->end;
  }
  text.append(prompt, copied);
  text = std::string(trimSpace(text));
  RE2::GlobalReplace(&text, spaceRunPattern(), " ");
  if (text.empty() && !result.parts.empty()) text = "(see attached files)";
  result.text = std::move(text);
  return result;
}

StdinReader oneshotStdinReader() {
  if (standardStreams().inputIsTty) return nullptr;
  // Shared by all copies of the returned function, so they read the stream once between them. A
  // failed read is kept and repeated too.
  auto cached = std::make_shared<std::optional<Result<std::string>>>();
  return [cached]() -> Result<std::string> {
    if (!*cached) cached->emplace(readStandardInput());
    return **cached;
  };
}

std::string storeUserPrompt(const resolvedPrompt& resolved, const std::string& typed) {
  if (resolved.parts.empty()) return typed;
  std::string stored = resolved.text;
  for (const ContentPart& part : resolved.parts) {
    // Image parts are left out, which keeps their base64 data out of the stored text.
    if (part.Type != "text") continue;
    stored += "\n\n";
    stored += part.Text;
  }
  return stored;
}

void writeNotes(Output& out, const resolvedPrompt& resolved) { writeNotes(out, resolved.notes); }

void writeNotes(Output& out, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) {
    // A file's name may hold anything: on a terminal it is shown inert.
    out.write(dim(out.isTerminal() ? inertControls(note) : note));
    out.write('\n');
  }
}

}  // namespace nusk
