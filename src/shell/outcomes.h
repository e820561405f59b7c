// How the shell shows what happened: one helper for notes, one for errors, and the lines of the
// outcomes that the session code hands back as values.
#pragma once

#include <string_view>

#include "base/result.h"
#include "session/kept_conversations.h"
#include "session/load_session.h"
#include "session/session.h"
#include "session/session_files.h"
#include "term/output.h"

namespace nusk {

// The two ways an error line reads; both are made inert on a terminal, since the message holds
// the words of the service, the system or a file, or a file's name.
enum class ErrorLine {
  // "error: MESSAGE": the words of the service, the system or a file.
  WithColon,
  // "error MESSAGE", where MESSAGE begins with the shell's own work that failed ("writing PATH:
  // ...", "reading PATH: ...", "opening editor: ...", "keeping the conversation: ...").
  WithoutColon,
};

// One error line.
void writeError(Output& out, std::string_view message, ErrorLine line = ErrorLine::WithColon);

// One note of the shell's own, dim, on its own line; made inert on a terminal, since a note may
// name a file.
void writeNote(Output& out, std::string_view text);

// "saved TRANSCRIPT and RECORDS (N messages)", or the error; the names made inert on a terminal,
// as in every line below.
void showSaved(Output& out, const Result<SavedSession>& saved);

// "loaded N messages from RECORDS" (with " (+ transcript PATH)" when it was read), or the error.
void showLoaded(Output& out, const LoadedSession& loaded);
void showLoaded(Output& out, const Result<LoadedSession>& loaded);

// The line of showLoaded, then the notes and errors of keeping the resumed conversation.
void showResumed(Output& out, const Result<ConversationKeeper::Resumed>& resumed);

// "error keeping the conversation: ..." when keeping failed; nothing otherwise.
void showKept(Output& out, const Status& kept);

// The statistics lines after a turn that counted a usage, when they are switched on.
void showStats(Output& out, const Session& session, bool counted);

}  // namespace nusk
