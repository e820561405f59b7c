#include "shell/commands.h"

#include <unistd.h>

#include <charconv>

#include "attachments/references.h"
#include "base/columns.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "models/model_list.h"
#include "session/artifacts.h"
#include "session/load_session.h"
#include "session/session_files.h"
#include "shell/external_editor.h"
#include "shell/image_turns.h"
#include "shell/outcomes.h"
#include "sys/interrupt.h"
#include "sys/io.h"
#include "term/images.h"
#include "term/wrap_width.h"

namespace nusk {
namespace {

// Runs `fetch` (which may fetch the service's model lists) with Ctrl-C cancelling it, as during
// a request; a note that the cache could not be written is shown as a dim line.
template <typename Fetch>
auto withFetch(Shell& shell, Fetch fetch) {
  shell.out.flush();
  CancelToken cancel;
  InterruptWatch watch(cancel);
  Output& out = shell.out;
  return fetch(cancel,
               [&out](const std::string& line) { writeNote(out, out.isTerminal() ? inertControls(line) : line); });
}

// The error of a fetch on one line: an answer's body may hold line breaks.
std::string oneLine(std::string_view message) {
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

void switchModel(Shell& shell, const std::string& id) {
  Output& out = shell.out;
  Session& session = shell.session;
  const ModelInfo* row = findModel(id);
  if (!row) {
    Result<const ModelInfo*> chosen = withFetch(shell, [&](CancelToken& cancel, const ServiceModels::Note& note) {
      return shell.models.choose(id, cancel, note);
    });
    if (!chosen) {
      out.write("[cancelled]\n");
      return;
    }
    row = *chosen;
  }
  if (!row) {
    out.write("unknown model: " + id + "\n");
    return;
  }
  if (!session.ModelType.empty() && session.ModelType != row->Type && !session.Turns.empty()) {
    out.writeUntrusted("cannot switch from " + session.ModelType + " to " + std::string(row->Type) +
                       " model mid-session\n");
    return;
  }
  session.Model = id;
  session.ModelType = std::string(row->Type);
}

void showOrSwitchStats(Output& out, Session& session, const std::vector<std::string>& fields) {
  if (fields.size() < 2) {
    out.write(session.StatsOn ? "stats: on\n" : "stats: off\n");
  } else if (fields[1] == "on") {
    session.StatsOn = true;
  } else if (fields[1] == "off") {
    session.StatsOn = false;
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

// The artifact number N of "/artifact N" (a decimal integer, with an optional sign), or 0 when it
// names none.
std::size_t artifactIndex(const Session& session, const std::string& number) {
  long long index = 0;
  const char* begin = number.data();
  const char* end = number.data() + number.size();
  if (number.size() > 1 && number[0] == '+' && number[1] >= '0' && number[1] <= '9') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, index);
  if (ec != std::errc() || ptr != end || index < 1 || index > static_cast<long long>(session.Artifacts.size())) {
    return 0;
  }
  return static_cast<std::size_t>(index);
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
    shell.out.writeUntrusted("current model: " + shell.session.Model + "\n");
  } else {
    switchModel(shell, fields[1]);
  }
  return kContinue;
}

// Fetches the service's lists when they are missing or old. False when Ctrl-C cancelled the fetch
// ("[cancelled]" shown); a failed fetch shows its error and goes on with the lists at hand.
bool freshenLists(Shell& shell) {
  Status fresh = withFetch(shell, [&](CancelToken& cancel, const ServiceModels::Note& note) {
    return shell.models.ensureFresh(cancel, note);
  });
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
    if (!freshenLists(shell)) return kContinue;
    const ModelList* listed = shell.models.list();
    if (listed) out.writeUntrusted(modelsTable(listed->rows()));
  } else {
    if (!freshenLists(shell)) return kContinue;
    const std::vector<ModelInfo> rows = modelsMatching(fields[1]);
    out.writeUntrusted(rows.empty() ? "no models match " + fields[1] + "\n" : modelsTable(rows));
  }
  return kContinue;
}

Result<Next> stats(Shell& shell, const Fields& fields) {
  showOrSwitchStats(shell.out, shell.session, fields);
  return kContinue;
}

// "/reasoning [on|off]": the state, or switched and then the new state.
Result<Next> reasoning(Shell& shell, const Fields& fields) {
  bool& on = shell.session.ReasoningOn;
  if (fields.size() >= 2 && (fields[1] == "on" || fields[1] == "off")) {
    on = fields[1] == "on";
  } else if (fields.size() >= 2) {
    shell.out.write("usage: /reasoning [on|off]\n");
    return kContinue;
  }
  shell.out.write(on ? "reasoning: on\n" : "reasoning: off\n");
  return kContinue;
}

// "/markdown [on|off]": the state, or switched and then the new state.
Result<Next> markdown(Shell& shell, const Fields& fields) {
  bool& on = shell.session.MarkdownOn;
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

// The settings a command may have changed in the session ("/model", "/stats", "/reasoning",
// "/markdown", and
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
  changed(settings.model, session.Model, "model");
  changed(settings.stats, session.StatsOn, "stats");
  changed(settings.reasoning, session.ReasoningOn, "reasoning");
  changed(settings.markdown, session.MarkdownOn, "markdown");
}

Result<Next> artifacts(Shell& shell, const Fields&) {
  shell.out.write(artifactsTable(shell.session.Artifacts, shell.out.isTerminal()));
  return kContinue;
}

Result<Next> artifact(Shell& shell, const Fields& fields) {
  const std::size_t index = artifactIndex(shell.session, fields[1]);
  if (index == 0) {
    shell.out.write("invalid artifact index\n");
    return kContinue;
  }
  const Artifact& chosen = shell.session.Artifacts[index - 1];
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

Result<Next> loadNamed(Shell& shell, const Fields& fields) {
  if (fields.size() >= 2) {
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
  session.Turns.clear();
  session.Artifacts.clear();
  session.clearTranscript();
  session.Stats = Stats{};
  shell.keeper.startAfresh();
  shell.out.write("conversation cleared\n");
  return kContinue;
}

// "/resume": the newest kept conversations other than the one in progress; "/resume N" loads one.
// N counts in the list last shown in this run, so that another nusk's turn in between cannot
// change what it names; before any list was shown, in the list as it is now.
Result<Next> resume(Shell& shell, const Fields& fields) {
  if (fields.size() < 2) {
    const std::vector<KeptSummary> kept = listKept(shell.keeper.directory(), kResumeListed, shell.keeper.currentFile());
    shell.resumeListed.clear();
    if (kept.empty()) {
      shell.out.write("no saved conversations\n");
    } else {
      shell.out.write(
          resumeListing(kept, replyWrapWidth(shell.session.WrapWidth, STDOUT_FILENO), shell.out.isTerminal()));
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
  long long number = 0;
  const std::string& text = fields[1];
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || ptr != text.data() + text.size() || number < 1 ||
      number > static_cast<long long>(files.size())) {
    shell.out.write(files.empty() ? "no saved conversations\n" : "invalid conversation number\n");
    return kContinue;
  }
  const std::string& file = files[static_cast<std::size_t>(number - 1)];
  if (shown && !pathExists(shell.keeper.directory() + "/" + file)) {
    shell.out.write("conversation " + std::to_string(number) + " was removed since it was listed\n");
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
      {"/reasoning",
       "[on|off]",
       "show or switch the model's thinking before its reply",
       Arity::Any,
       reasoning,
       {"on", "off"}},
      {"/markdown", "[on|off]", "show or switch Markdown rendering of replies", Arity::Any, markdown, {"on", "off"}},
      {"/config", "", "list the settings, their values and where each came from", Arity::Any, config},
      {"/artifacts", "", "list the code blocks of the replies", Arity::Any, artifacts},
      {"/artifact", "<n>", "open code block n in the editor", Arity::One, artifact},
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
      {"/resume", "[n]", "list the kept conversations, or resume number n", Arity::Any, resume},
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
    const bool space = !(d.code == kReplacementChar && d.size == 1) && isUnicodeSpace(d.code);
    if (space) {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field.append(line.substr(i, d.size));
    }
    i += d.size;
  }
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
