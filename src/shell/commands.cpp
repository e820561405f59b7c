#include "shell/commands.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "attachments/references.h"
#include "base/columns.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "models/model_list.h"
#include "service/error_hints.h"
#include "service/key_status.h"
#include "service/request_options.h"
#include "session/artifacts.h"
#include "session/conversation_search.h"
#include "session/load_session.h"
#include "session/session_files.h"
#include "session/spending.h"
#include "session/stats.h"
#include "shell/copy_save.h"
#include "shell/external_editor.h"
#include "shell/image_turns.h"
#include "shell/outcomes.h"
#include "sys/interrupt.h"
#include "sys/io.h"
#include "term/images.h"
#include "term/reply_sink.h"
#include "term/spinner.h"
#include "term/style.h"
#include "term/wrap_width.h"

namespace nusk {
namespace {

// Whether a fetch shows the spinner on a terminal while it runs.
enum class FetchSpinner { Hidden, Shown };

// Runs `fetch` (which may fetch the service's model lists) with Ctrl-C cancelling it, as during
// a request; a note that the cache could not be written is shown as a dim line.
template <typename Fetch>
auto withFetch(Shell& shell, Fetch fetch, FetchSpinner spin = FetchSpinner::Hidden) {
  shell.out.flush();
  CancelToken cancel;
  InterruptWatch watch(cancel);
  Output& out = shell.out;
  std::unique_ptr<Spinner> spinner;
  if (spin == FetchSpinner::Shown && out.isTerminal()) {
    shell.models.showFetches([&spinner](bool started) {
      if (started) {
        spinner = Spinner::start(STDOUT_FILENO);
      } else if (spinner) {
        spinner->Stop();
      }
    });
  }
  auto result =
      fetch(cancel, [&out](const std::string& line) { writeNote(out, out.isTerminal() ? inertControls(line) : line); });
  shell.models.showFetches({});
  return result;
}

// The error of a fetch on one line: an answer's body may hold line breaks.
std::string oneLine(std::string_view message) {
  // A run of line breaks becomes one space, and breaks at either end leave nothing: "a\r\n\nb\n"
  // gives "a b".
  std::string line;
  for (char c : message) {
    if (c == '\n' || c == '\r') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void writeFetchError(Output& out, const Error& error) { writeError(out, oneLine(error.message)); }

// The row of a model "/model" accepts, or null when there is none (said).
const ModelInfo* modelToSwitchTo(Shell& shell, const std::string& id) {
  Output& out = shell.out;
  Session& session = shell.session;
  const ModelInfo* row = findModel(id);
  std::optional<Error> fetchFailed;
  if (!row) {
    Result<const ModelInfo*> chosen = withFetch(
        shell,
        [&](CancelToken& cancel, const ServiceModels::Note& note) {
          return shell.models.choose(id, cancel, note, &fetchFailed);
        },
        FetchSpinner::Shown);
    if (!chosen) {
      out.write("[cancelled]\n");
      return nullptr;
    }
    row = *chosen;
  }
  if (!row) {
    out.write("unknown model: " + id + "\n");
    // Only the list could have told: on a terminal, say why the answer may be wrong.
    if (fetchFailed && out.isTerminal()) writeNote(out, listFetchHint(fetchFailed->message));
    return nullptr;
  }
  if (!session.Setup.ModelType.empty() && session.Setup.ModelType != row->Type && !session.Conversation.Turns.empty()) {
    out.writeUntrusted("cannot switch from " + session.Setup.ModelType + " to " + std::string(row->Type) +
                       " model mid-session\n");
    return nullptr;
  }
  return row;
}

void switchModel(Shell& shell, const std::string& id) {
  const ModelInfo* row = modelToSwitchTo(shell, id);
  if (!row) return;
  shell.session.Setup.Model = id;
  shell.session.Setup.ModelType = std::string(row->Type);
}

void showOrSwitchStats(Output& out, Session& session, const std::vector<std::string>& fields) {
  if (fields.size() < 2) {
    out.write(session.Setup.StatsOn ? "stats: on\n" : "stats: off\n");
  } else if (fields[1] == "on") {
    session.Setup.StatsOn = true;
  } else if (fields[1] == "off") {
    session.Setup.StatsOn = false;
  } else {
    out.write("usage: /stats [on|off]\n");
  }
}

// "/image-save FILE": the latest generated image, its data URL prefix removed, decoded into FILE.
void saveLatestImage(Output& out, const Session& session, const std::string& file) {
  std::optional<ContentPart> latest = previousImageRef(session);
  if (!latest) {
    out.write("no generated image to save\n");
    return;
  }
  std::string_view data = latest->ImageURL->URL;
  for (std::string_view prefix :
       {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,", "data:image/svg+xml;base64,"}) {
    if (data.starts_with(prefix)) data.remove_prefix(prefix.size());
  }
  Status saved = saveImageFile(data, file);
  if (!saved) return writeError(out, saved.error().message);
  out.writeUntrusted("saved " + file + "\n");
}

using Fields = std::vector<std::string>;
constexpr Next kContinue = Next::Continue;

Result<Next> exitLoop(Shell&, const Fields&) { return Next::Exit; }

Result<Next> help(Shell& shell, const Fields&) {
  shell.out.write(commandHelpText());
  return kContinue;
}

Result<Next> model(Shell& shell, const Fields& fields) {
  if (fields.size() < 2) {
    shell.out.writeUntrusted("current model: " + shell.session.Setup.Model + "\n");
  } else {
    switchModel(shell, fields[1]);
  }
  return kContinue;
}

// Fetches the service's lists when they are missing or old. False when Ctrl-C cancelled the fetch
// ("[cancelled]" shown); a failed fetch shows its error and goes on with the lists at hand.
bool freshenLists(Shell& shell, FetchSpinner spin = FetchSpinner::Hidden) {
  Status fresh = withFetch(
      shell,
      [&](CancelToken& cancel, const ServiceModels::Note& note) { return shell.models.ensureFresh(cancel, note); },
      spin);
  if (fresh) return true;
  if (fresh.error().kind == Error::Kind::Cancelled) {
    shell.out.write("[cancelled]\n");
    return false;
  }
  writeFetchError(shell.out, fresh.error());
  return true;
}

Result<Next> models(Shell& shell, const Fields& fields) {
  Output& out = shell.out;
  if (fields.size() < 2) {
    out.write(modelsTable());
  } else if (fields[1] == "refresh") {
    Result<ModelLists> fetched = withFetch(shell, [&](CancelToken& cancel, const ServiceModels::Note& note) {
      return shell.models.refresh(cancel, note);
    });
    if (fetched) {
      out.write(std::to_string(fetched->Text.size()) + " text models and " + std::to_string(fetched->Image.size()) +
                " image models from the service\n");
    } else if (fetched.error().kind == Error::Kind::Cancelled) {
      out.write("[cancelled]\n");
    } else {
      writeFetchError(out, fetched.error());
    }
  } else if (fields[1] == "all") {
    if (!freshenLists(shell, FetchSpinner::Shown)) return kContinue;
    const ModelList* listed = shell.models.list();
    if (listed) out.writeUntrusted(modelsTable(listed->rows()));
  } else {
    if (!freshenLists(shell)) return kContinue;
    const std::vector<ModelInfo> rows = modelsMatching(fields[1]);
    out.writeUntrusted(rows.empty() ? "no models match " + fields[1] + "\n" : modelsTable(rows));
  }
  return kContinue;
}

// "/usage": the statistics, what the session read from the cache, what the limits leave, and the
// key's own limit and credit as the service tells them.
Result<Next> usage(Shell& shell, const Fields& /*fields*/) {
  Output& out = shell.out;
  Session& session = shell.session;
  const StatsLines lines = statsLines(session);
  out.write(dim(lines.last + "\n" + lines.session));
  out.write('\n');
  out.write("cached:  " + formatInt(session.Derived.Stats.SessionCached) + " prompt tokens this session\n");
  Budget& budget = session.Spending;
  std::optional<double> today;
  if (budget.keepsLedger()) {
    Result<std::optional<double>> spent = budget.today();
    for (const std::string& note : budget.takeNotes()) writeNote(out, note);
    if (spent) {
      today = **spent;
      out.write("today:   $" + formatFixed(*today, 4) + " spent on this machine\n");
    } else {
      writeError(out, spent.error().message, ErrorLine::WithoutColon);
    }
  }
  if (const std::optional<double> limit = budget.maxCost()) {
    out.write("limit:   max_cost $" + formatEcma(*limit) + ", $" + dollarsDown(*limit - budget.sessionSpent()) +
              " left\n");
  }
  if (const std::optional<double> limit = budget.maxCostDay(); limit && today) {
    out.write("limit:   max_cost_day $" + formatEcma(*limit) + ", $" + dollarsDown(*limit - *today) + " left\n");
  }
  out.flush();
  Result<KeyStatus> key = [&] {
    CancelToken cancel;
    InterruptWatch watch(cancel);
    std::unique_ptr<Spinner> spinner;
    if (out.isTerminal()) spinner = Spinner::start(STDOUT_FILENO);
    Result<KeyStatus> fetched = fetchKeyStatus(cancel, shell.apiKey, kModelListFetchLimitMs);
    if (spinner) spinner->Stop();
    return fetched;
  }();
  if (!key) {
    if (key.error().kind == Error::Kind::Cancelled) {
      out.write("[cancelled]\n");
    } else {
      writeError(out, "fetching the key's status: " + oneLine(key.error().message), ErrorLine::WithoutColon);
    }
    return kContinue;
  }
  std::string line = "key:     ";
  if (key->LimitRemaining) {
    line += "limit $" + formatEcma(key->Limit.value_or(0)) + ", $" + formatFixed(*key->LimitRemaining, 4) + " left";
  } else {
    line += "no limit set on this key";
  }
  if (key->UsageDaily) line += "; $" + formatFixed(*key->UsageDaily, 4) + " used today (UTC)";
  out.write(line + "\n");
  return kContinue;
}

Result<Next> stats(Shell& shell, const Fields& fields) {
  showOrSwitchStats(shell.out, shell.session, fields);
  return kContinue;
}

// "/reasoning [on|off]": the state, or switched and then the new state.
Result<Next> reasoning(Shell& shell, const Fields& fields) {
  bool& on = shell.session.Setup.ReasoningOn;
  if (fields.size() >= 2 && (fields[1] == "on" || fields[1] == "off")) {
    on = fields[1] == "on";
  } else if (fields.size() >= 2) {
    shell.out.write("usage: /reasoning [on|off]\n");
    return kContinue;
  }
  shell.out.write(on ? "reasoning: on\n" : "reasoning: off\n");
  return kContinue;
}

// "/effort [LEVEL|default]": the effort asked of a reasoning model, or set and then shown.
Result<Next> effort(Shell& shell, const Fields& fields) {
  std::string& level = shell.session.Setup.Effort;
  if (fields.size() >= 2) {
    const auto known = std::find(std::begin(kEffortLevels), std::end(kEffortLevels), fields[1]);
    if (fields[1] == "default") {
      level.clear();
    } else if (known != std::end(kEffortLevels)) {
      level = std::string(*known);
    } else {
      shell.out.write("usage: /effort [none|minimal|low|medium|high|xhigh|max|default]\n");
      return kContinue;
    }
  }
  shell.out.write("effort: " + (level.empty() ? std::string("default") : level) + "\n");
  return kContinue;
}

// "/web [on|off]": whether each chat request carries the web-search tool, or switched and then shown.
Result<Next> web(Shell& shell, const Fields& fields) {
  bool& on = shell.session.Setup.WebOn;
  if (fields.size() >= 2 && (fields[1] == "on" || fields[1] == "off")) {
    on = fields[1] == "on";
  } else if (fields.size() >= 2) {
    shell.out.write("usage: /web [on|off]\n");
    return kContinue;
  }
  shell.out.write(on ? "web: on\n" : "web: off\n");
  return kContinue;
}

// "/markdown [on|off]": the state, or switched and then the new state.
Result<Next> markdown(Shell& shell, const Fields& fields) {
  bool& on = shell.session.Setup.MarkdownOn;
  if (fields.size() >= 2 && (fields[1] == "on" || fields[1] == "off")) {
    on = fields[1] == "on";
  } else if (fields.size() >= 2) {
    shell.out.write("usage: /markdown [on|off]\n");
    return kContinue;
  }
  shell.out.write(on ? "markdown: on\n" : "markdown: off\n");
  return kContinue;
}

// "/config": every setting with its value and where it came from.
Result<Next> config(Shell& shell, const Fields&) {
  shell.out.writeUntrusted(settingsListing(shell.settings));
  return kContinue;
}

// The settings a command may have changed in the session ("/model", "/stats", "/reasoning", "/effort",
// "/web", "/markdown", and
// the model of a loaded or resumed conversation) take the session's value, their source then
// being that command.
void noteChangedSettings(Shell& shell) {
  Settings& settings = shell.settings;
  const Session& session = shell.session;
  const auto changed = [&](auto& setting, const auto& now, std::string_view key) {
    if (setting == now) return;
    setting = now;
    settings.sourceOf(key) = SettingSource{SettingSource::Kind::Command, {}, 0};
  };
  changed(settings.model, session.Setup.Model, "model");
  changed(settings.stats, session.Setup.StatsOn, "stats");
  changed(settings.reasoning, session.Setup.ReasoningOn, "reasoning");
  changed(settings.effort, session.Setup.Effort, "effort");
  changed(settings.web, session.Setup.WebOn, "web");
  changed(settings.markdown, session.Setup.MarkdownOn, "markdown");
}

Result<Next> artifacts(Shell& shell, const Fields&) {
  shell.out.write(artifactsTable(shell.session.Derived.Artifacts, shell.out.isTerminal()));
  return kContinue;
}

Result<Next> artifact(Shell& shell, const Fields& fields) {
  const std::size_t index = artifactNumber(shell.session.Derived.Artifacts.size(), fields[1]);
  if (index == 0) {
    shell.out.write("invalid artifact index\n");
    return kContinue;
  }
  const Artifact& chosen = shell.session.Derived.Artifacts[index - 1];
  Status handed = shell.withConsole([&] {
    Status shown = openInEditor(chosen.Content, std::string(extensionFor(chosen.Language)));
    if (!shown) writeError(shell.out, "opening editor: " + shown.error().message, ErrorLine::WithoutColon);
  });
  if (!handed) return handed.error();
  return kContinue;
}

Result<Next> editor(Shell& shell, const Fields&) {
  std::string composed;
  Status handed = shell.withConsole([&] {
    Result<std::string> written = editorPrompt();
    if (!written) {
      writeError(shell.out, "opening editor: " + written.error().message, ErrorLine::WithoutColon);
    } else {
      composed = std::move(written.value());
    }
  });
  if (!handed) return handed.error();
  // Sent once the new line editor exists: it reads the answer when a file is missing.
  if (!composed.empty()) {
    shell.out.write("\n--- composing prompt ---\n" + composed + "\n---\n\n");
    shell.send(composed);
  }
  return kContinue;
}

Result<Next> imageSave(Shell& shell, const Fields& fields) {
  if (fields.size() >= 2) {
    saveLatestImage(shell.out, shell.session, expandHome(fields[1]));
  } else {
    shell.out.write("usage: /image-save <file>\n");
  }
  return kContinue;
}

// A name that begins with "~/" is in the home folder, as in a reference, not in the sessions
// folder; the lines of saving and loading show it expanded.
Result<Next> saveNamed(Shell& shell, const Fields& fields) {
  if (fields.size() >= 2) {
    showSaved(shell.out, saveSession(shell.session, expandHome(fields[1])));
  } else {
    shell.out.write("usage: /save-session <name>\n");
  }
  return kContinue;
}

// The conversation was replaced: the prompts typed for the old one name none of the new one's.
void forgetTyped(Shell& shell) {
  if (shell.typed) shell.typed->clear();
  if (shell.forgetSent) shell.forgetSent(0);
}

Result<Next> loadNamed(Shell& shell, const Fields& fields) {
  if (fields.size() >= 2) {
    forgetTyped(shell);
    Result<LoadedSession> loaded = loadSession(shell.session, expandHome(fields[1]));
    showLoaded(shell.out, loaded);
    if (loaded) showKept(shell.out, shell.keeper.followLoaded(shell.session, *loaded));
  } else {
    shell.out.write("usage: /load-session <name>\n");
  }
  return kContinue;
}

// "/clear": a new conversation in the same process. What the user set up stays (model, system
// prompt and its attachments, statistics switch, session folder); what the conversation made goes.
Result<Next> clearConversation(Shell& shell, const Fields&) {
  Session& session = shell.session;
  session.Conversation.Turns.clear();
  session.Derived.Artifacts.clear();
  session.Transcript.clear();
  session.Derived.Stats = Stats{};
  session.Conversation.SessionId = newSessionId();
  session.Conversation.Late = {};
  shell.keeper.startAfresh();
  forgetTyped(shell);
  shell.out.write("conversation cleared\n");
  return kContinue;
}

// A stored prompt this long is not put back on the line by "/undo" (it holds attached files).
constexpr std::size_t kPutBackBytes = 4096;

// "/undo": the last exchange (a prompt and its reply, or a prompt alone) leaves the conversation
// and its kept file; the prompt goes back on the line, as typed when this run has it.
Result<Next> undo(Shell& shell, const Fields&) {
  Session& session = shell.session;
  const std::size_t from = session.lastExchange();
  if (from == session.Conversation.Turns.size()) {
    shell.out.write("nothing to undo\n");
    return kContinue;
  }
  std::optional<std::string> back;
  if (auto known = shell.typed ? shell.typed->find(from) : std::map<std::size_t, std::string>::iterator{};
      shell.typed && known != shell.typed->end()) {
    back = known->second;
  } else if (std::string stored = messageDisplayContent(session.Conversation.Turns[from].message.Content);
             stored.size() < kPutBackBytes) {
    back = inertControls(stored);  // from a file or a reply: it must not steer the terminal
  }
  session.dropTurnsFrom(from);
  if (shell.typed) shell.typed->erase(shell.typed->lower_bound(from), shell.typed->end());
  if (shell.forgetSent) shell.forgetSent(from);
  showKept(shell.out, shell.keeper.replaceKept(session));
  if (shell.putOnLine && shell.putOnLine(back.value_or("")) && !back) {
    writeNote(shell.out, "[the prompt is too long to put back on the line]");
  }
  return kContinue;
}

// "/retry [MODEL]": the last exchange's prompt asked again, of MODEL for this one request; the new
// reply takes the old one's place in the conversation and its kept file.
Result<Next> retry(Shell& shell, const Fields& fields) {
  Session& session = shell.session;
  const std::size_t at = session.lastExchange();
  if (at == session.Conversation.Turns.size() || !shell.retry) {
    shell.out.write("nothing to retry\n");
    return kContinue;
  }
  std::string model = session.Setup.Model;
  if (fields.size() >= 2) {
    if (!modelToSwitchTo(shell, fields[1])) return kContinue;
    model = fields[1];
  }
  std::string typed;
  if (shell.typed) {
    if (auto known = shell.typed->find(at); known != shell.typed->end()) typed = known->second;
  }
  shell.retry(model, typed);
  showKept(shell.out, shell.keeper.replaceKept(session));
  return kContinue;
}

// "/system [TEXT|off]": the system prompt shown, replaced (references attached as with -s) or
// removed, for the requests that follow; the kept file is replaced whole with it.
Result<Next> systemPrompt(Shell& shell, const Fields&) {
  Session& session = shell.session;
  if (shell.rest.empty()) {
    if (session.Setup.SystemPrompt.empty() && session.Setup.SystemParts.empty()) {
      shell.out.write("no system prompt\n");
    } else {
      const Message system = buildMessage("system", session.Setup.SystemPrompt, session.Setup.SystemParts);
      shell.out.writeUntrusted("system prompt: " + messageDisplayContent(system.Content) + "\n");
    }
    return kContinue;
  }
  if (shell.rest == "off") {
    session.Setup.SystemPrompt.clear();
    session.Setup.SystemParts.clear();
    shell.settings.system.clear();
  } else {
    resolvedPrompt resolved = resolveAttachments(shell.rest);
    writeNotes(shell.out, resolved);
    session.Setup.SystemPrompt = std::move(resolved.text);
    session.Setup.SystemParts = std::move(resolved.parts);
    shell.settings.system = shell.rest;
  }
  shell.settings.sourceOf("system") = SettingSource{SettingSource::Kind::Command, {}, 0};
  showKept(shell.out, shell.keeper.replaceKept(session));
  return kContinue;
}

// "/search WORDS": the messages of the kept conversations and the session files that hold every
// word, newest first; numbered for "/resume N". Ctrl-C stops it with what it found.
Result<Next> search(Shell& shell, const Fields&) {
  const std::vector<std::string> words = searchWords(shell.rest);
  if (words.empty()) {
    shell.out.write("usage: /search <words>\n");
    return kContinue;
  }
  shell.out.flush();
  CancelToken cancel;
  std::vector<SearchHit> hits;
  {
    InterruptWatch watch(cancel);
    hits = searchConversations(shell.keeper.directory(), shell.session.Setup.SessionDir, words, kResumeListed, cancel);
  }
  if (hits.empty()) {
    shell.out.write("no messages hold those words\n");
    return kContinue;
  }
  shell.out.write(searchListing(hits, words, replyWrapWidth(shell.session.Setup.WrapWidth, STDOUT_FILENO),
                                shell.out.isTerminal(), isStylingOn()));
  shell.resumeListed.clear();
  for (const SearchHit& hit : hits) {
    shell.resumeListed.push_back(hit.kept ? hit.file : hit.file.substr(0, hit.file.size() - 6));
  }
  return kContinue;
}

// "/fork [NAME]": the conversation goes on in a new kept file, NAME its title; the old one stays.
Result<Next> fork(Shell& shell, const Fields&) {
  showKept(shell.out, shell.keeper.fork(shell.session, shell.rest));
  return kContinue;
}

// "/show [N|all]": the last N exchanges (1 unless given) as the transcript renders them: the prompt
// after "MODEL> ", the reply wrapped as it was shown, any other message as "[ROLE] TEXT"; text
// from a file or the network inert on a terminal.
Result<Next> show(Shell& shell, const Fields& fields) {
  const Session& session = shell.session;
  Output& out = shell.out;
  std::size_t wanted = 1;
  if (fields.size() >= 2 && fields[1] == "all") {
    wanted = session.Conversation.Turns.size();
  } else if (fields.size() >= 2) {
    const std::string& text = fields[1];
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), wanted);
    if (ec != std::errc() || ptr != text.data() + text.size() || wanted == 0) {
      out.write("usage: /show [n|all]\n");
      return kContinue;
    }
  }
  std::size_t from = session.Conversation.Turns.size();
  for (std::size_t found = 0; from > 0 && found < wanted;) {
    --from;
    if (session.Conversation.Turns[from].message.Role == "user") ++found;
  }
  if (fields.size() >= 2 && fields[1] == "all") from = 0;
  if (from == session.Conversation.Turns.size()) {
    out.write("nothing to show\n");
    return kContinue;
  }
  const std::size_t width = replyWrapWidth(session.Setup.WrapWidth, STDOUT_FILENO);
  for (std::size_t i = from; i < session.Conversation.Turns.size(); ++i) {
    const Message& message = session.Conversation.Turns[i].message;
    const std::string text = messageDisplayContent(message.Content);
    if (message.Role == "user") {
      const std::string& model =
          i < session.Transcript.LoadedTurns ? session.Transcript.LoadedModel : session.Setup.Model;
      out.writeUntrusted(std::string(model).append("> ").append(text).append("\n\n"));
    } else if (message.Role == "assistant") {
      ReplySink sink(out, width);
      sink.write(text);
      sink.finish();                                // on a terminal, the line ended
      out.write(out.isTerminal() ? "\n" : "\n\n");  // elsewhere as in the transcript
    } else {
      out.writeUntrusted("[" + message.Role + "] " + text + "\n\n");
    }
  }
  return kContinue;
}

// "/resume": the newest kept conversations other than the one in progress; "/resume N" loads one.
// N counts in the list last shown in this run, so that another nusk's turn in between cannot
// change what it names; before any list was shown, in the list as it is now.
// The kept conversations "/resume" lists: the ten newest, every one ("all") or those whose title or
// first prompt holds a word; numbered for "/resume N" and "/resume delete N".
void listForResume(Shell& shell, const std::string* word) {
  const bool every = word && *word == "all";
  std::vector<KeptSummary> kept = listKept(
      shell.keeper.directory(), word ? static_cast<std::size_t>(-1) : kResumeListed, shell.keeper.currentFile());
  if (word && !every) std::erase_if(kept, [&](const KeptSummary& file) { return !keptMatches(file, *word); });
  if (kept.empty()) {  // no list shown: numbers keep counting in the one shown before
    shell.out.writeUntrusted(word && !every ? "no kept conversation holds " + *word + "\n"
                                            : "no saved conversations\n");
    return;
  }
  shell.out.write(
      resumeListing(kept, replyWrapWidth(shell.session.Setup.WrapWidth, STDOUT_FILENO), shell.out.isTerminal()));
  shell.resumeListed.clear();
  for (const KeptSummary& file : kept) shell.resumeListed.push_back(file.file);
}

std::size_t keptCount(const std::string& dir) {
  Result<std::vector<std::string>> entries = directoryEntries(dir);
  if (!entries) return 0;
  return static_cast<std::size_t>(std::count_if(entries->begin(), entries->end(), isKeptFileName));
}

Result<Next> resume(Shell& shell, const Fields& fields) {
  const std::string& dir = shell.keeper.directory();
  if (fields.size() >= 2 && fields[1] == "prune") {
    const std::size_t before = keptCount(dir);
    pruneKept(dir, shell.keeper.keepMax(), shell.keeper.currentFile());
    const std::size_t removed = before - std::min(before, keptCount(dir));
    shell.out.write("removed " + std::to_string(removed) +
                    (removed == 1 ? " old conversation\n" : " old conversations\n"));
    return kContinue;
  }
  const bool deleting = fields.size() >= 2 && fields[1] == "delete";
  if (deleting && fields.size() < 3) {
    shell.out.write("usage: /resume delete <n>\n");
    return kContinue;
  }
  const std::string* number = fields.size() >= 2 ? &fields[deleting ? 2 : 1] : nullptr;
  // A word that begins with a letter (or any character but a digit or sign) is looked for; else it
  // is a number, which must name a listed conversation.
  const bool isNumber = number && !number->empty() &&
                        ((*number)[0] == '-' || (*number)[0] == '+' || ((*number)[0] >= '0' && (*number)[0] <= '9'));
  if (!deleting && number && !isNumber) {
    listForResume(shell, number);
    return kContinue;
  }
  if (fields.size() < 2) {
    const std::vector<KeptSummary> kept = listKept(shell.keeper.directory(), kResumeListed, shell.keeper.currentFile());
    shell.resumeListed.clear();
    if (kept.empty()) {
      shell.out.write("no saved conversations\n");
    } else {
      shell.out.write(
          resumeListing(kept, replyWrapWidth(shell.session.Setup.WrapWidth, STDOUT_FILENO), shell.out.isTerminal()));
      for (const KeptSummary& file : kept) shell.resumeListed.push_back(file.file);
    }
    return kContinue;
  }
  const bool shown = !shell.resumeListed.empty();
  std::vector<std::string> files = shell.resumeListed;
  if (!shown) {
    for (KeptSummary& file : listKept(shell.keeper.directory(), kResumeListed, shell.keeper.currentFile())) {
      files.push_back(std::move(file.file));
    }
  }
  long long index = 0;
  const std::string& text = *number;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (ec != std::errc() || ptr != text.data() + text.size() || index < 1 ||
      index > static_cast<long long>(files.size())) {
    shell.out.write(files.empty() ? "no saved conversations\n" : "invalid conversation number\n");
    return kContinue;
  }
  const std::string& file = files[static_cast<std::size_t>(index - 1)];
  const bool kept = isKeptFileName(file);
  if (shown && !pathExists(kept ? shell.keeper.directory() + "/" + file
                                : shell.session.Setup.SessionDir + "/" + file + ".jsonl")) {
    shell.out.write("conversation " + std::to_string(index) + " was removed since it was listed\n");
    return kContinue;
  }
  if (deleting) {
    if (Status removed = removeKept(dir, file); !removed) {
      writeError(shell.out, removed.error().message);
    } else {
      shell.out.write("removed conversation " + std::to_string(index) + "\n");
    }
    return kContinue;
  }
  forgetTyped(shell);
  if (!kept && !deleting) {  // a hit of "/search" in a session file: loaded as "/load-session" does
    Result<LoadedSession> loaded = loadSession(shell.session, file);
    showLoaded(shell.out, loaded);
    if (loaded) showKept(shell.out, shell.keeper.followLoaded(shell.session, *loaded));
    return kContinue;
  }
  showResumed(shell.out, shell.keeper.resume(shell.session, file));
  return kContinue;
}

}  // namespace

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"/help", "", "list the commands", Arity::Any, help},
      {"/models",
       "[all|refresh|word]",
       "list the models: built in, all, or matching word",
       Arity::Any,
       models,
       {"all", "refresh"}},
      {"/model", "[id]", "show the model, or switch to another", Arity::Any, model, {}, ArgumentNames::Models},
      {"/stats", "[on|off]", "show or switch the statistics after each reply", Arity::Any, stats, {"on", "off"}},
      {"/usage", "", "show what was spent, what the limits leave and the key's credit", Arity::Any, usage},
      {"/reasoning",
       "[on|off]",
       "show or switch the model's thinking before its reply",
       Arity::Any,
       reasoning,
       {"on", "off"}},
      {"/effort",
       "[level|default]",
       "show or set how hard a reasoning model thinks",
       Arity::Any,
       effort,
       {"none", "minimal", "low", "medium", "high", "xhigh", "max", "default"}},
      {"/web", "[on|off]", "show or switch web search in every chat request", Arity::Any, web, {"on", "off"}},
      {"/markdown", "[on|off]", "show or switch Markdown rendering of replies", Arity::Any, markdown, {"on", "off"}},
      {"/config", "", "list the settings, their values and where each came from", Arity::Any, config},
      {"/artifacts", "", "list the code blocks of the replies", Arity::Any, artifacts},
      {"/artifact", "<n>", "open code block n in the editor", Arity::One, artifact},
      {"/artifact-save",
       "<n> <file>",
       "write code block n to a file",
       Arity::Any,
       saveArtifact,
       {},
       ArgumentNames::NumberThenFile},
      {"/copy",
       "[n|reply]",
       "copy code block n (the last by default) or the last reply to the clipboard",
       Arity::Any,
       copyToClipboard,
       {"reply"}},
      {"/editor", "", "write a prompt in the editor", Arity::None, editor},
      {"/image-save", "<file>", "save the last generated image", Arity::Any, imageSave, {}, ArgumentNames::File},
      {"/save-session",
       "<name>",
       "save the conversation as name.jsonl and name.txt",
       Arity::Any,
       saveNamed,
       {},
       ArgumentNames::Sessions},
      {"/load-session", "<name>", "load a saved conversation", Arity::Any, loadNamed, {}, ArgumentNames::Sessions},
      {"/clear", "", "start a new conversation with the same model", Arity::None, clearConversation},
      {"/resume",
       "[n|all|word]",
       "list the kept conversations (all, or holding word), or resume number n; delete n, prune",
       Arity::Any,
       resume,
       {"all", "delete", "prune"},
       ArgumentNames::KeptTitles},
      {"/undo", "", "remove the last exchange and put its prompt back on the line", Arity::None, undo},
      {"/search", "<words>", "find the messages of kept and saved conversations", Arity::Any, search},
      {"/fork", "[name]", "go on in a new kept conversation, named name", Arity::Any, fork},
      {"/show", "[n|all]", "print the last n exchanges, or all of them", Arity::Any, show, {"all"}},
      {"/system", "[text|off]", "show the system prompt, replace it, or remove it", Arity::Any, systemPrompt, {"off"}},
      {"/retry",
       "[model]",
       "ask the last prompt again, of model for once, in place of its reply",
       Arity::Any,
       retry,
       {},
       ArgumentNames::Models},
      {"/quit", "", "leave nusk", Arity::Any, exitLoop},
      {"/exit", "", "leave nusk", Arity::Any, exitLoop},
  };
  return table;
}

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  std::string field;
  while (i < line.size()) {
    DecodedChar d = decodeUtf8(line.substr(i));
    // A byte that cannot be decoded comes back as the replacement character with size 1 and is
    // kept as part of the word, so broken input is neither lost nor split.
    const bool space = !(d.code == kReplacementChar && d.size == 1) && isUnicodeSpace(d.code);
    if (space) {
      if (!field.empty()) fields.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      field.clear();
    } else {
      field.append(line.substr(i, d.size));
    }
    // The step is the size of the decoded character in bytes, which must be at least 1 for the
    // loop to end.
    i += d.size;
  }
  // The last word has no white space after it to close it.
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

Result<Next> handleCommand(Shell& shell, const std::string& line) {
  const std::vector<std::string> fields = splitFields(line);
  if (fields.empty()) return kContinue;
  const std::size_t arguments = fields.size() - 1;
  for (const Command& command : commandTable()) {
    if (command.name != fields[0]) continue;
    if ((command.arity == Arity::None && arguments != 0) || (command.arity == Arity::One && arguments != 1)) break;
    std::string_view rest = trimSpace(line);
    rest.remove_prefix(std::min(rest.size(), fields[0].size()));
    shell.rest = std::string(trimSpace(rest));
    Result<Next> next = command.run(shell, fields);
    noteChangedSettings(shell);
    return next;
  }
  shell.out.write("unknown command: " + fields[0] + "\n");
  return kContinue;
}

std::string commandHelpText() {
  std::string cells;
  for (const Command& command : commandTable()) {
    cells.append(command.name);
    if (!command.arguments.empty()) {
      cells.push_back(' ');
      cells.append(command.arguments);
    }
    cells.push_back('\t');
    cells.append(command.summary);
    cells.push_back('\n');
  }
  return alignColumns(cells, 2);
}

}  // namespace nusk
