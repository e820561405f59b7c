// `@path` references in prompt text: files attached as message parts, with a note per file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attachments/documents.h"
#include "base/result.h"

#include "service/messages.h"
#include "sys/io.h"
#include "sys/unique_fd.h"
#include "term/output.h"

namespace nusk {

// A file attached without being read: its content goes into the request body as the body is
// sent (see attachments/streamed_body.h). Its part holds `token` where the content goes: after
// "PATH:\n" in a text part, after ";base64," in an image's URL.
struct FileReference {
  enum class Encoding { Text, Base64 };
  std::string token;  // letters and digits only, so that JSON writes it as it is
  std::string path;   // the path opened, for errors
  Encoding encoding = Encoding::Text;
  std::shared_ptr<UniqueFd> file;  // open from the moment the file was looked at
  FileStamp stamp;                 // its size and modification time then
};

struct resolvedPrompt {
  std::string text;                       // the prompt with attached references removed
  std::vector<ContentPart> parts;         // one per attached file, in the order of the references
  std::vector<std::string> notes;         // lines for the user: not found, attached, read error, binary
  bool missing = false;                   // a referenced path did not exist or named a binary file
  std::vector<FileReference> references;  // the files of `parts` left unread (FileContent::Deferred)
};

// Where "@-" takes its content from: standard input read whole (one-shot prompts on a pipe).
using StdinReader = std::function<Result<std::string>()>;

// Whether the files are read into their parts, or only looked at (their first 64 KiB) and left
// for the request body to read as it is sent. Standard input is read either way.
enum class FileContent { Read, Deferred };

// Finds the references, reads the files and builds the parts. Never fails: every problem with a
// file becomes a note. With `stdinReader`, "@-" attaches its content as the text part "stdin". A PDF
// file or a sound (attachments/documents.h) becomes its own part where `documents` lets it, and is
// otherwise left in the text with a note saying why.
resolvedPrompt resolveAttachments(const std::string& prompt, const StdinReader& stdinReader = nullptr,
                                  const DocumentPolicy& documents = {}, FileContent content = FileContent::Read);

// `path` with a leading "~/" standing for the home folder ($HOME); unchanged without one, or when
// HOME is unset or empty. References, and the paths that commands name, are read this way.
std::string expandHome(const std::string& path);

// For one-shot prompts: reads standard input once (later calls give the same content) when it is
// not a terminal; none when it is one, so that "@-" is then an ordinary path.
StdinReader oneshotStdinReader();

// The notes of a resolved prompt, each dim on its own line; on a terminal made inert, since they
// hold file names.
void writeNotes(Output& out, const resolvedPrompt& resolved);
void writeNotes(Output& out, const std::vector<std::string>& notes);

// What a session keeps for a user turn: the typed prompt when nothing was attached, otherwise the
// text with each attached text file appended after a blank line.
std::string storeUserPrompt(const resolvedPrompt& resolved, const std::string& typed);

}  // namespace nusk
