// Loading a saved session: the record file replaces the conversation, the statistics, the model
// (when a record names an answering model) and the artifacts are recomputed, and the transcript
// comes from the saved text file or is rebuilt from the messages.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "service/messages.h"
#include "session/session.h"
#include "session/session_files.h"

namespace nusk {

// What a load read: the record file, how many messages it held, and the transcript file when the
// transcript came from one (empty when it was rebuilt from the messages).
struct LoadedSession {
  std::string recordPath;
  std::size_t messages = 0;
  std::string transcriptPath;
  RecordSource source;  // the record file, still open
};

// Loads NAME.jsonl (and NAME.txt) from the session's directory. On any error reading the records
// the session stays exactly as it was; the error reads "reading PATH: ...".
Result<LoadedSession> loadSession(Session& session, const std::string& name);

// Loads the record file at `recordPath` as loadSession does; the transcript comes from
// `transcriptPath` when that is given and can be read, else it is rebuilt. `cut` as for
// readSessionRecords.
Result<LoadedSession> loadRecordFile(Session& session, const std::string& recordPath, const std::string& transcriptPath,
                                     CutLastLine* cut = nullptr);

struct SystemContent {
  std::string Prompt;
  std::vector<ContentPart> Parts;
};

// The system prompt and parts held by a system record's content: a string is the prompt; in a
// list the first text element is the prompt and every later text or image element a part.
SystemContent extractSystemContent(const nlohmann::json& content);

// The whole transcript of the session: a plain rendering of its first Transcript.LoadedTurns messages,
// "MODEL> TEXT\n\n" for the user (MODEL being Transcript.LoadedModel), "TEXT\n\n" for the assistant,
// "[ROLE] TEXT\n\n" for any other role; then Transcript.Text.
std::string transcriptText(const Session& session);

// The text a message shows in a rebuilt transcript: a string as it is; for a list the texts of its
// text parts and "[generated image]" for each image part, one per line (or "[generated image]"
// when nothing was collected); any other value as compact JSON, null as nothing.
std::string messageDisplayContent(const MessageContent& content);

// The text searched for code blocks: a string as it is; for other content every string value it
// holds (object members in ascending key order, part fields in their order), one per line, so
// that each occurs unchanged.
std::string contentSearchText(const MessageContent& content);

}  // namespace nusk
