#include "session/session_files.h"

#include <algorithm>
#include <filesystem>

#include "base/line_splitter.h"
#include "base/utf8.h"
#include "session/load_session.h"
#include "session/record_line.h"
#include "sys/io.h"
#include "sys/replace_file.h"

namespace nusk {
namespace {

constexpr std::string_view kRecordSuffix = ".jsonl";

}  // namespace

std::string sessionFilePath(std::string_view dir, std::string_view fileName) {
  // The file name always ends in its suffix, so the path is never empty and never ends in "/",
  // the two cases where lexical normalisation keeps a "." or a trailing "/".
  std::filesystem::path joined = dir.empty() ? std::filesystem::path(fileName) : std::filesystem::path(dir) / fileName;
  return joined.lexically_normal().string();
}

Result<std::string> encodeRecords(const Session& session, std::size_t from, bool withSystem) {
  std::string records;
  // Room for about all of it at once: a long conversation grown step by step would be copied
  // into new memory again and again. Text grows a little when escaped; the rest is small.
  std::size_t estimate = 256;
  for (std::size_t i = from; i < session.Conversation.Turns.size(); ++i) {
    const auto* text = std::get_if<std::string>(&session.Conversation.Turns[i].message.Content);
    estimate += 200 + (text ? text->size() + text->size() / 16 : 0);
  }
  records.reserve(estimate);
  if (withSystem && !session.Setup.SystemPrompt.empty()) {
    const Message system = buildMessage("system", session.Setup.SystemPrompt, session.Setup.SystemParts);
    if (Status encoded = appendRecordLine(records, system, nullptr); !encoded) {
      return Error::failed("encoding system message: " + encoded.error().message);
    }
  }
  for (std::size_t i = from; i < session.Conversation.Turns.size(); ++i) {
    const Turn& turn = session.Conversation.Turns[i];
    if (Status encoded = appendRecordLine(records, turn.message, &turn.meta); !encoded) {
      return Error::failed("encoding message: " + encoded.error().message);
    }
  }
  return records;
}

Result<SavedSession> saveSession(const Session& session, const std::string& name) {
  SavedSession saved;
  saved.transcriptPath = sessionFilePath(session.Setup.SessionDir, name + ".txt");
  saved.recordPath = sessionFilePath(session.Setup.SessionDir, name + std::string(kRecordSuffix));
  // What an earlier save of this name left behind when it was killed; the folder is the user's,
  // so nothing else in it is touched.
  for (const std::string& path : {saved.transcriptPath, saved.recordPath}) {
    const std::size_t slash = path.rfind('/');
    removeStaleTemporaries(slash == std::string::npos ? "" : path.substr(0, slash ? slash : 1),
                           slash == std::string::npos ? path : path.substr(slash + 1));
  }
  // Both files are written before either is put in place, and the records go first: a kill in
  // between leaves the old pair, or the new records beside the old transcript, which loading
  // never reads.
  Result<PreparedFile> transcript = prepareReplacement(saved.transcriptPath, transcriptText(session));
  if (!transcript) return Error::failed("writing " + saved.transcriptPath + ": " + transcript.error().message);
  // A transcript that cannot take its place stops the save before anything is replaced.
  if (Status placeable = transcript->checkCommit(); !placeable) {
    return Error::failed("writing " + saved.transcriptPath + ": " + placeable.error().message);
  }

  Result<std::string> records = encodeRecords(session, 0, true);
  if (!records) return records.error();
  saved.messages = session.Conversation.Turns.size() + (session.Setup.SystemPrompt.empty() ? 0 : 1);

  Result<PreparedFile> recordFile = prepareReplacement(saved.recordPath, *records);
  if (!recordFile) return Error::failed("writing " + saved.recordPath + ": " + recordFile.error().message);
  if (Status placed = recordFile->commit(); !placed) {
    return Error::failed("writing " + saved.recordPath + ": " + placed.error().message);
  }
  if (Status placed = transcript->commit(); !placed) {
    return Error::failed("writing " + saved.transcriptPath + ": " + placed.error().message);
  }
  return saved;
}

Result<std::vector<sessionRecord>> readSessionRecords(const std::string& path, CutLastLine* cut, RecordSource* source) {
  std::vector<sessionRecord> records;
  Status read =
      readSessionRecordsEach(path, cut, source, [&](sessionRecord&& record) { records.push_back(std::move(record)); });
  if (!read) return read.error();
  return records;
}

Status readSessionRecordsEach(const std::string& path, CutLastLine* cut, RecordSource* source,
                              const std::function<void(sessionRecord&&)>& onRecord) {
  std::optional<Error> failure;
  RecordLineDecoder decoder;
  std::size_t lineNumber = 0;  // among the non-blank lines
  bool unterminated = false;   // the line handed on is the last one, without its "\n"
  std::uint64_t fed = 0;
  std::uint64_t afterLastNewline = 0;
  auto onLine = [&](std::string_view line) {
    line = trimSpace(line);
    if (line.empty()) return true;
    ++lineNumber;
    Result<sessionRecord> record = decoder.decode(line);
    if (!record && unterminated && cut) {
      cut->dropped = true;
      cut->keptBytes = afterLastNewline;
      return true;
    }
    if (!record) {
      failure = Error::failed("line " + std::to_string(lineNumber) + ": " + record.error().message);
      return false;
    }
    onRecord(std::move(record).value());
    return true;
  };

  LineSplitter lines(kMaxRecordLineBytes);
  bool stopped = false;
  UniqueFd file;
  Status read = readFileInPieces(
      path,
      [&](std::string_view piece) {
        if (const std::size_t nl = piece.rfind('\n'); nl != std::string_view::npos) afterLastNewline = fed + nl + 1;
        fed += piece.size();
        stopped = !lines.feed(piece, onLine);
        return !stopped;
      },
      source ? &file : nullptr);
  if (!read) return read.error();
  if (cut) cut->keptBytes = fed;
  unterminated = true;
  if (!stopped) (void)lines.finish(onLine);
  if (lines.tooLong()) return Error::failed("line too long");
  if (failure) return *failure;
  if (source) {
    source->file = std::move(file);
    source->bytes = cut && cut->dropped ? cut->keptBytes : fed;
    source->endsWithNewline = source->bytes == afterLastNewline;
  }
  return ok();
}

std::vector<std::string> listSessionNames(const std::string& dir) {
  Result<std::vector<std::string>> entries = directoryEntries(dir.empty() ? "." : dir);
  if (!entries) return {};
  std::vector<std::string> names;
  for (const std::string& entry : *entries) {
    // The suffix is matched by exact case and the entry's kind is not looked at, so a directory
    // d.jsonl is listed as "d".
    if (entry.ends_with(kRecordSuffix)) names.push_back(entry.substr(0, entry.size() - kRecordSuffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nusk
