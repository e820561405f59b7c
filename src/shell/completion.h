// Tab completion: "@" words as file paths, a file or session argument beginning with "~/" as a
// path in the home folder, everything else against the tree of slash commands.
// Plain functions over a line and a cursor (byte offsets), so they are testable without a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

struct Completion {
  std::vector<std::string> candidates;  // text to insert at the cursor
  std::size_t length = 0;               // bytes before the cursor that the candidates continue
  // Bytes just before the cursor that each candidate takes the place of (at most `length`): the
  // name typed after "@", when the candidates put it in quotes.
  std::size_t replaced = 0;
};

// One node of the command tree: a fixed name (stored with its trailing space) or a callback that
// yields names for what is typed at its place (each offered with a trailing space), and the nodes
// that may follow it.
struct CompletionNode {
  std::string name;
  std::function<std::vector<std::string>(std::string_view typed)> names;
  std::vector<CompletionNode> children;
};

class nuskCompleter {
 public:
  explicit nuskCompleter(CompletionNode tree) : prefix_(std::move(tree)) {}
  // The candidates for the line up to `cursor`.
  Completion Do(std::string_view line, std::size_t cursor) const;

 private:
  CompletionNode prefix_;
};

// The command tree; session names come from `sessionNames`, and the words of kept conversations'
// titles (after "/resume") from `keptTitles` when given, each asked on every Tab.
nuskCompleter buildCompleter(const std::function<std::vector<std::string>()>& sessionNames,
                             const std::function<std::vector<std::string>()>& keptTitles = nullptr);

// Whether names holding spaces are offered, in quotes, or left out.
enum class SpacedNames { Quoted, LeftOut };

// Paths for an "@" word (the "@" included): entries matching what was typed, directories with "/",
// hidden entries only when the typed element begins with ".", "~" expanded. When a name holds a
// space, every candidate puts the typed name and its own in quotes, `@"..."` (`@'...'` for names
// with a double quote), a file's with its closing quote; the word may also be an open quote,
// `@"typed`, whose names are then continued and closed.
Completion completePath(std::string_view word, SpacedNames spaced = SpacedNames::Quoted);

}  // namespace nusk
