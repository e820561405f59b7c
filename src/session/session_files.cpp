#include "session/session_files.h"

#include <algorithm>
#include <filesystem>

#include "base/line_splitter.h"
#include "base/utf8.h"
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

void saveSession(Output& out, const Session& session, const std::string& name) {
  const std::string transcriptPath = sessionFilePath(session.SessionDir, name + ".txt");
  if (Status written = replaceFile(transcriptPath, session.Transcript); !written) {
    out.write("error writing " + transcriptPath + ": " + written.error().message + "\n");
    return;
  }

  std::string records;
  std::size_t count = session.Messages.size();
  if (!session.SystemPrompt.empty()) {
    const Message system = buildMessage("system", session.SystemPrompt, session.SystemParts);
    if (Status encoded = appendRecordLine(records, system, nullptr); !encoded) {
      out.write("error encoding system message: " + encoded.error().message + "\n");
      return;
    }
    ++count;
  }
  for (std::size_t i = 0; i < session.Messages.size(); ++i) {
    const turnMeta* meta = i < session.Meta.size() ? &session.Meta[i] : nullptr;
    if (Status encoded = appendRecordLine(records, session.Messages[i], meta); !encoded) {
      out.write("error encoding message: " + encoded.error().message + "\n");
      return;
    }
  }

  const std::string recordPath = sessionFilePath(session.SessionDir, name + std::string(kRecordSuffix));
  if (Status written = replaceFile(recordPath, records); !written) {
    out.write("error writing " + recordPath + ": " + written.error().message + "\n");
    return;
  }
  out.write("saved " + transcriptPath + " and " + recordPath + " (" + std::to_string(count) + " messages)\n");
}

Result<std::vector<sessionRecord>> readSessionRecords(const std::string& path) {
  std::vector<sessionRecord> records;
  std::optional<Error> failure;
  std::size_t lineNumber = 0;  // among the non-blank lines
  auto onLine = [&](std::string_view line) {
    line = trimSpace(line);
    if (line.empty()) return true;
    ++lineNumber;
    Result<sessionRecord> record = decodeRecordLine(line);
    if (!record) {
      failure = Error::failed("line " + std::to_string(lineNumber) + ": " + record.error().message);
      return false;
    }
    records.push_back(std::move(record).value());
    return true;
  };

  LineSplitter lines(kMaxRecordLineBytes);
  bool stopped = false;
  Status read = readFileInPieces(path, [&](std::string_view piece) {
    stopped = !lines.feed(piece, onLine);
    return !stopped;
  });
  if (!read) return read.error();
  if (!stopped) (void)lines.finish(onLine);
  if (lines.tooLong()) return Error::failed("line too long");
  if (failure) return *failure;
  return records;
}

std::vector<std::string> listSessionNames(const std::string& dir) {
  Result<std::vector<std::string>> entries = directoryEntries(dir.empty() ? "." : dir);
  if (!entries) return {};
  std::vector<std::string> names;
  for (const std::string& entry : *entries) {
    if (entry.ends_with(kRecordSuffix)) names.push_back(entry.substr(0, entry.size() - kRecordSuffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nusk
