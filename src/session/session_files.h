// Session files: the transcript (NAME.txt) and the record file (NAME.jsonl, one JSON object per
// line) in the sessions directory; saving, reading the records back, and listing the names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/session.h"
#include "sys/unique_fd.h"

namespace nusk {

struct sessionRecord;  // session/record_line.h

// A record line may hold one byte less than this before its "\n". An image turn keeps its image
// as base64 inside one line, so the limit is far above any text turn; it bounds the memory that a
// damaged file can claim.
inline constexpr std::size_t kMaxRecordLineBytes = std::size_t{256} << 20;

// `dir` joined with `fileName` and cleaned lexically: "/" runs collapsed, "." and ".." segments
// resolved, so that ("." , "a.txt") gives "a.txt".
std::string sessionFilePath(std::string_view dir, std::string_view fileName);

// The record lines of the conversation: the system prompt's record first when `withSystem` and
// there is one, then the messages from index `from` on. Fails only when a record cannot be encoded.
Result<std::string> encodeRecords(const Session& session, std::size_t from, bool withSystem);

// What a save wrote: the two files and the number of records (the system prompt's counts as one).
struct SavedSession {
  std::string transcriptPath;
  std::string recordPath;
  std::size_t messages = 0;
};

// Writes NAME.txt and NAME.jsonl in the session's directory, each replaced whole: both are written
// beside their names first (the transcript first; when it fails nothing else is done), then
// NAME.jsonl is put in place, then NAME.txt. Temporary files of these two names left by a killed
// save are removed first. An error begins with what failed: "writing PATH: ..." or "encoding
// message: ...".
Result<SavedSession> saveSession(const Session& session, const std::string& name);

// How a record file ended whose last line may have been cut off by a crash or a power loss.
struct CutLastLine {
  bool dropped = false;         // the last line had no "\n" and was not a valid record: left out
  std::uint64_t keptBytes = 0;  // the length of the file without that line
};

// The record file a load read, still open, and how many of its first bytes the records came from
// (all of them, or all but a cut-off last line): a copy of those bytes holds the same records.
struct RecordSource {
  UniqueFd file;
  std::uint64_t bytes = 0;
  bool endsWithNewline = false;  // those bytes end with "\n"
};

// The records of a record file, blank lines skipped; the file is read in pieces, never whole. A line
// ends at "\n" (a "\r" before it dropped) and is trimmed of white space. An error names the line by its position among
// the non-blank lines ("line 3: ..."); then no records are returned. With `cut`, a last line
// without "\n" that is not a valid record is left out and reported there instead. With `source`, the
// file is handed over there once it was read.
Result<std::vector<sessionRecord>> readSessionRecords(const std::string& path, CutLastLine* cut = nullptr,
                                                      RecordSource* source = nullptr);

// As readSessionRecords, handing each record to `onRecord` as soon as it is read instead of
// collecting them; after an error, the records handed on so far are to be dropped.
Status readSessionRecordsEach(const std::string& path, CutLastLine* cut, RecordSource* source,
                              const std::function<void(sessionRecord&&)>& onRecord);

// The names NAME of the entries "NAME.jsonl" in `dir`, in ascending byte order; empty when `dir`
// cannot be read.
std::vector<std::string> listSessionNames(const std::string& dir);

}  // namespace nusk
