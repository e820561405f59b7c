#include "shell/outcomes.h"

#include <string>

#include "session/stats.h"
#include "term/style.h"

namespace nusk {

void writeError(Output& out, std::string_view message, ErrorLine line) {
  std::string text = line == ErrorLine::WithColon ? "error: " : "error ";
  text += message;
  text += '\n';
  out.writeUntrusted(text);
}

void writeNote(Output& out, std::string_view text) {
  out.write(dim(out.isTerminal() ? inertControls(text) : text));
  out.write('\n');
}

void showSaved(Output& out, const Result<SavedSession>& saved) {
  if (!saved) return writeError(out, saved.error().message, ErrorLine::WithoutColon);
  out.writeUntrusted("saved " + saved->transcriptPath + " and " + saved->recordPath + " (" +
                     std::to_string(saved->messages) + " messages)\n");
}

void showLoaded(Output& out, const LoadedSession& loaded) {
  out.writeUntrusted("loaded " + std::to_string(loaded.messages) + " messages from " + loaded.recordPath);
  if (!loaded.transcriptPath.empty()) out.writeUntrusted(" (+ transcript " + loaded.transcriptPath + ")");
  out.write('\n');
}

void showLoaded(Output& out, const Result<LoadedSession>& loaded) {
  if (!loaded) return writeError(out, loaded.error().message, ErrorLine::WithoutColon);
  showLoaded(out, *loaded);
}

void showResumed(Output& out, const Result<ConversationKeeper::Resumed>& resumed) {
  if (!resumed) return writeError(out, resumed.error().message, ErrorLine::WithoutColon);
  showLoaded(out, resumed->loaded);
  if (!resumed->cutFrom.empty())
    writeNote(out, "[the last line of " + resumed->cutFrom + " was cut off; it is left out]");
  if (resumed->keptElsewhere) writeNote(out, "[another nusk is keeping that conversation; it goes on in a new file]");
  for (const Error& error : resumed->keepingErrors) showKept(out, error);
}

void showKept(Output& out, const Status& kept) {
  if (!kept) writeError(out, "keeping the conversation: " + kept.error().message, ErrorLine::WithoutColon);
}

void showStats(Output& out, const Session& session, bool counted) {
  if (counted && session.Setup.StatsOn) printStats(out, session);
}

}  // namespace nusk
