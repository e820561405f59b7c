// The slash commands of the interactive mode: one table from which the loop dispatches, "/help"
// prints its lines and Tab completion draws its words. A new command is one row.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/settings.h"
#include "model_cache/service_models.h"
#include "session/kept_conversations.h"
#include "session/session.h"
#include "term/output.h"

namespace nusk {

// What a command works with: the output, the conversation, its kept file, the loop's console
// hooks, the service's model lists and the settings.
struct Shell {
  Output& out;
  Session& session;
  ConversationKeeper& keeper;
  // Closes the line editor, runs `run` with the console to itself, and opens a new line editor;
  // an error only when the new line editor cannot be made (the loop then ends).
  std::function<Status(const std::function<void()>& run)> withConsole;
  // Sends a prompt as if it had been typed.
  std::function<void(const std::string& prompt)> send;
  ServiceModels& models;
  // The settings as "/config" lists them; a command that changes one is its source from then on.
  Settings& settings;
  // The files of the last "/resume" or "/search" listing shown in this run, in its order; empty
  // before one. A kept file by its name; a file of the sessions folder ("/search") by its NAME,
  // without ".jsonl".
  std::vector<std::string> resumeListed{};
  // The service key, for the commands that ask the service about it.
  std::string apiKey{};
  // The prompts of this run as typed, by the index of their user message in the conversation; may
  // be null (none known).
  std::map<std::size_t, std::string>* typed = nullptr;
  // Puts text on the next line read (LineEditor::putOnLine): false when the input is not edited.
  std::function<bool(std::string text)> putOnLine{};
  // "/retry": asks the last exchange's prompt again of `model` (retryLastPrompt), `typed` its text
  // as typed in this run or "".
  std::function<void(const std::string& model, const std::string& typed)> retry{};
  // Forgets what this run sent last (the conversation was replaced or cut before it).
  std::function<void(std::size_t from)> forgetSent{};
  // The line after the command word, white space around it left out (set by handleCommand).
  std::string rest{};
};

// How many arguments make the word a command. A command word with another count is unknown
// ("/artifact" needs its number, "/editor" stands alone); with `Any` the command checks them itself.
enum class Arity { Any, None, One };

// Where Tab finds the names that may follow a command word: model identifiers, the names of the
// sessions folder's record files, the words of the kept conversations' titles, or none. A file or
// session argument that begins with "~/" is completed as a path in the home folder; `NumberThenFile`
// is a file after one other argument.
enum class ArgumentNames { None, Models, Sessions, File, NumberThenFile, KeptTitles };

enum class Next { Continue, Exit };

struct Command {
  std::string_view name;       // "/model"
  std::string_view arguments;  // the argument shape "/help" shows, "" for none
  std::string_view summary;    // what "/help" says it does
  Arity arity;
  // `fields` holds the command word and its arguments, split at runs of white space.
  Result<Next> (*run)(Shell& shell, const std::vector<std::string>& fields);
  std::vector<std::string_view> words{};  // fixed words Tab offers after the name
  ArgumentNames names = ArgumentNames::None;
};

// Every command, in the order "/help" lists them and Tab offers them.
const std::vector<Command>& commandTable();

// The fields of a line split at runs of white space.
std::vector<std::string> splitFields(std::string_view line);

// Carries out one command line (trimmed, starting with "/"). `Exit` for "/exit" and "/quit"; an
// error only when the console could not be given back to the line editor.
Result<Next> handleCommand(Shell& shell, const std::string& line);

// The lines of "/help": each command with its argument shape, and what it does, in two columns.
std::string commandHelpText();

}  // namespace nusk
