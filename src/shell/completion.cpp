#include "shell/completion.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"
#include "models/catalogue.h"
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
      for (std::string& n : child.names()) {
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

CompletionNode fixed(std::string name, std::vector<CompletionNode> children = {}) {
  return CompletionNode{std::move(name) + " ", nullptr, std::move(children)};
}

CompletionNode dynamic(std::function<std::vector<std::string>()> names) {
  return CompletionNode{{}, std::move(names), {}};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
  if (fields.size() != 1) return {};
  const auto command =
      std::find_if(commandTable().begin(), commandTable().end(), [&](const Command& c) { return c.name == fields[0]; });
  if (command == commandTable().end()) return {};
  if (command->names != ArgumentNames::File && command->names != ArgumentNames::Sessions) return {};
  Completion paths = completePath("@" + std::string(word));
  paths.length = word.size();
  if (command->names == ArgumentNames::File) return paths;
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

}  // namespace

Completion nuskCompleter::Do(std::string_view line, std::size_t cursor) const {
  cursor = std::min(cursor, line.size());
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
  CompletionNode root;
  for (const Command& command : commandTable()) {
    std::vector<CompletionNode> next;
    for (std::string_view word : command.words) next.push_back(fixed(std::string(word)));
    if (command.names == ArgumentNames::Models) next.push_back(dynamic(modelNameCompletions));
    if (command.names == ArgumentNames::Sessions) next.push_back(dynamic(sessionNames));
    if (command.names == ArgumentNames::KeptTitles && keptTitles) next.push_back(dynamic(keptTitles));
    root.children.push_back(fixed(std::string(command.name), std::move(next)));
  }
  return nuskCompleter(std::move(root));
}

Completion completePath(std::string_view word) {
  const std::string typed(word.substr(1));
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

  Completion result;
  for (const std::string& match : matches) {
    if (!showHidden && lastElement(match).starts_with('.')) continue;
    if (match.size() < cut) continue;
    std::string candidate = match.substr(cut);
    // A reference ends at white space, so such a name could never be attached.
    if (candidate.find_first_of(" \t\n\r\f") != std::string::npos) continue;
    // Nor is a name with a control character or invalid UTF-8 offered: on the line it would
    // steer the terminal.
    if (!isControlFreeUtf8(candidate)) continue;
    if (isDirectory(match)) candidate += '/';
    result.candidates.push_back(std::move(candidate));
  }
  result.length = word.size();
  return result;
}

}  // namespace nusk
