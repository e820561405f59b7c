#include "shell/completion.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/utf8.h"
#include "models/catalogue.h"
#include "models/variants.h"
#include "shell/commands.h"

namespace nusk {
namespace {

std::string_view trimLeftSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Walks the tree: offers the names at the level reached by the words already typed.
Completion completeTree(const CompletionNode& node, std::string_view line) {
  line = trimLeftSpaces(line);
  Completion result;
  const CompletionNode* next = nullptr;
  bool descend = false;
  for (const CompletionNode& child : node.children) {
    std::vector<std::string> names;
    if (child.names) {
      // Names from outside (model identifiers, session files) that hold a control character or
      // invalid UTF-8 are never offered: readline would show them as they are.
      for (std::string& n : child.names(line)) {
        if (isControlFreeUtf8(n)) names.push_back(n + " ");
      }
    } else {
      names.push_back(child.name);
    }
    for (const std::string& name : names) {
      if (line.size() >= name.size()) {
        if (line.starts_with(name)) {
          result.candidates.push_back(line.size() == name.size() ? std::string(" ") : name);
          result.length = name.size();
          next = &child;
          descend = true;
        }
      } else if (std::string_view(name).starts_with(line)) {
        result.candidates.push_back(name.substr(line.size()));
        result.length = line.size();
        next = &child;
      }
    }
  }
  if (result.candidates.size() != 1) return result;
  // One node fits: when the line goes past its name, complete the rest against its children.
  for (std::size_t i = result.length; i < line.size(); ++i) {
    if (line[i] == ' ') continue;
    return completeTree(*next, line.substr(i));
  }
  if (descend) return completeTree(*next, {});
  return result;
}

// The null function is what tells completeTree to use the stored name.
CompletionNode fixed(std::string name, std::vector<CompletionNode> children = {}) {
  return CompletionNode{std::move(name) + " ", nullptr, std::move(children)};
}

CompletionNode dynamic(std::function<std::vector<std::string>(std::string_view)> names) {
  return CompletionNode{{}, std::move(names), {}};
}

// Every model identifier; after a known one and ":", that identifier with each variant suffix.
std::vector<std::string> modelNames(std::string_view typed) {
  std::vector<std::string> names = modelNameCompletions();
  for (std::string& variant : variantCompletions(typed.substr(0, typed.find(' ')), findModelAsWritten)) {
    names.push_back(std::move(variant));
  }
  return names;
}

bool isDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "src/shell/" gives "shell", and "/" gives an empty view. The result points into the argument,
// which must outlive it.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The argument of a command that names a file or a session, when it begins with "~/": paths in
// the home folder, as after "@". For a session only folders and record files are offered, the
// latter by their name without ".jsonl", as the sessions folder's names are.
Completion completeHomeArgument(std::string_view before, std::string_view word) {
  const std::vector<std::string> fields = splitFields(before);
  if (fields.empty()) return {};
  const auto command =
      std::find_if(commandTable().begin(), commandTable().end(), [&](const Command& c) { return c.name == fields[0]; });
  if (command == commandTable().end()) return {};
  const bool isFile = (command->names == ArgumentNames::File && fields.size() == 1) ||
                      (command->names == ArgumentNames::NumberThenFile && fields.size() == 2);
  if (!isFile && !(command->names == ArgumentNames::Sessions && fields.size() == 1)) return {};
  Completion paths = completePath("@" + std::string(word), SpacedNames::LeftOut);
  paths.length = word.size();
  if (isFile) return paths;
  constexpr std::string_view kRecordSuffix = ".jsonl";
  Completion sessions;
  sessions.length = word.size();
  for (std::string& candidate : paths.candidates) {
    if (candidate.ends_with('/')) {
      sessions.candidates.push_back(std::move(candidate));
    } else if (candidate.ends_with(kRecordSuffix)) {
      candidate.resize(candidate.size() - kRecordSuffix.size());
      sessions.candidates.push_back(candidate + " ");
    }
  }
  return sessions;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// The offset of the "@" of a quoted reference still open at the end of `before` (`@"my no`):
// the last "@" that begins a reference and is followed by a quote, when that quote is not closed
// on the same line.
std::optional<std::size_t> openQuotedReference(std::string_view before) {
  for (std::size_t at = before.rfind('@'); at != std::string_view::npos;
       at = at ? before.rfind('@', at - 1) : std::string_view::npos) {
    if (at > 0 && before[at - 1] != ' ' && before[at - 1] != '\t' && before[at - 1] != '\n') continue;
    if (at + 1 >= before.size() || !isQuote(before[at + 1])) continue;
    const std::string_view name = before.substr(at + 2);
    if (name.find(before[at + 1]) != std::string_view::npos || name.find('\n') != std::string_view::npos) {
      return std::nullopt;
    }
    return at;
  }
  return std::nullopt;
}

}  // namespace

Completion nuskCompleter::Do(std::string_view line, std::size_t cursor) const {
  cursor = std::min(cursor, line.size());
  if (std::optional<std::size_t> at = openQuotedReference(line.substr(0, cursor))) {
    Completion paths = completePath(line.substr(*at, cursor - *at));
    if (!paths.candidates.empty()) return paths;
  }
  std::size_t start = line.substr(0, cursor).rfind(' ');
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view word = line.substr(start, cursor - start);
  if (!word.empty() && word.front() == '@') {
    Completion paths = completePath(word);
    if (!paths.candidates.empty()) return paths;
  }
  if (word.starts_with("~/")) {
    Completion paths = completeHomeArgument(line.substr(0, start), word);
    if (!paths.candidates.empty()) return paths;
  }
  return completeTree(prefix_, line.substr(0, cursor));
}

nuskCompleter buildCompleter(const std::function<std::vector<std::string>()>& sessionNames,
                             const std::function<std::vector<std::string>()>& keptTitles) {
  auto sessions = [names = sessionNames](std::string_view) { return names(); };
  CompletionNode root;
  for (const Command& command : commandTable()) {
    std::vector<CompletionNode> next;
    for (std::string_view word : command.words) next.push_back(fixed(std::string(word)));
    if (command.names == ArgumentNames::Models) next.push_back(dynamic(modelNames));
    if (command.names == ArgumentNames::Sessions) next.push_back(dynamic(sessions));
    if (command.names == ArgumentNames::KeptTitles && keptTitles) {
      next.push_back(dynamic([titles = keptTitles](std::string_view) { return titles(); }));
    }
    root.children.push_back(fixed(std::string(command.name), std::move(next)));
  }
  return nuskCompleter(std::move(root));
}

Completion completePath(std::string_view word, SpacedNames spaced) {
  // Inside an open quote the name so far is what was typed after it.
  const char openQuote = word.size() > 1 && isQuote(word[1]) && spaced == SpacedNames::Quoted ? word[1] : '\0';
  const std::string typed(word.substr(openQuote ? 2 : 1));
  std::string expanded = typed;
  const char* home = std::getenv("HOME");
  if (!typed.empty() && typed[0] == '~' && home && *home) {
    expanded = (typed == "~" || typed == "~/") ? std::string(home) + "/" : home + typed.substr(1);
  }

  glob_t found{};
  const std::string pattern = expanded + "*";
  const int rc = ::glob(pattern.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> matches;
  if (rc == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
      std::string match = found.gl_pathv[i];
      std::string_view name = lastElement(match);
      if (name == "." || name == "..") continue;
      matches.push_back(std::move(match));
    }
  }
  globfree(&found);
  std::sort(matches.begin(), matches.end());

  std::size_t cut = expanded.size();
  if (!typed.ends_with('/') && expanded.ends_with('/')) --cut;
  std::string_view typedElement = typed.empty() ? std::string_view(".") : lastElement(typed);
  const bool showHidden = typedElement.starts_with('.');

  struct Entry {
    std::string rest;  // what follows the typed name
    bool isDirectory;
  };
  std::vector<Entry> entries;
  bool holdsSpace = false;
  for (const std::string& match : matches) {
    if (!showHidden && lastElement(match).starts_with('.')) continue;
    if (match.size() < cut) continue;
    std::string rest = match.substr(cut);
    // A reference ends at white space: a name with a space can be attached only in quotes, and
    // one with other white space never.
    if (rest.find_first_of("\t\n\r\f") != std::string::npos) continue;
    if (rest.find(' ') != std::string::npos) {
      if (spaced == SpacedNames::LeftOut) continue;
      holdsSpace = true;
    }
    // Nor is a name with a control character or invalid UTF-8 offered: on the line it would
    // steer the terminal.
    if (!isControlFreeUtf8(rest)) continue;
    entries.push_back({std::move(rest), isDirectory(match)});
  }

  Completion result;
  result.length = word.size();
  char quote = openQuote;
  if (!quote && holdsSpace) {
    // A name holding a double quote goes in single quotes; when names hold both, double ones.
    const bool hasDouble = std::any_of(entries.begin(), entries.end(),
                                       [&](const Entry& e) { return (typed + e.rest).find('"') != std::string::npos; });
    quote = hasDouble ? '\'' : '"';
    result.replaced = typed.size();
  }
  for (Entry& entry : entries) {
    if (quote && (openQuote ? entry.rest : typed + entry.rest).find(quote) != std::string::npos) continue;
    std::string candidate;
    if (quote && !openQuote) candidate.append(1, quote).append(typed);
    candidate += entry.rest;
    if (entry.isDirectory) {
      candidate += '/';
    } else if (quote) {
      candidate += quote;
    }
    result.candidates.push_back(std::move(candidate));
  }
  return result;
}

}  // namespace nusk
