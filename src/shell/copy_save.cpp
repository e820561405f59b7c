#include "shell/copy_save.h"

#include <algorithm>

#include "attachments/references.h"
#include "session/artifacts.h"
#include "session/load_session.h"
#include "shell/outcomes.h"
#include "sys/replace_file.h"
#include "term/clipboard.h"

namespace nusk {
namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The text of the last reply in the conversation; none before the first.
std::optional<std::string> lastReply(const Session& session) {
  for (auto it = session.Conversation.Turns.rbegin(); it != session.Conversation.Turns.rend(); ++it) {
    if (it->message.Role == "assistant") return messageDisplayContent(it->message.Content);
  }
  return std::nullopt;
}

}  // namespace

std::string copiedLine(std::string_view what, std::string_view text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return "sent " + std::string(what) + " to the terminal's clipboard (" + counted(lines, "line", "lines") + ", " +
         counted(text.size(), "byte", "bytes") + ")\n";
}

Result<Next> copyToClipboard(Shell& shell, const std::vector<std::string>& fields) {
  Output& out = shell.out;
  const std::vector<Artifact>& artifacts = shell.session.Derived.Artifacts;
  std::string what;
  std::string text;
  if (fields.size() >= 2 && fields[1] == "reply") {
    std::optional<std::string> reply = lastReply(shell.session);
    if (!reply || reply->empty()) {
      out.write("no reply to copy\n");
      return Next::Continue;
    }
    what = "the last reply";
    text = std::move(*reply);
  } else {
    std::size_t number = artifacts.size();
    if (fields.size() >= 2) {
      number = artifactNumber(artifacts.size(), fields[1]);
      if (number == 0) {
        out.write("invalid artifact index\n");
        return Next::Continue;
      }
    } else if (number == 0) {
      out.write("no code blocks to copy\n");
      return Next::Continue;
    }
    what = "code block " + std::to_string(number);
    text = artifacts[number - 1].Content;
  }
  if (text.size() > kMaxCopiedBytes) {
    out.write("cannot copy " + what + ": " + std::to_string(text.size()) + " bytes, more than 1 MiB\n");
    return Next::Continue;
  }
  if (!out.isTerminal()) {
    out.write("cannot copy " + what + ": standard output is not a terminal\n");
    return Next::Continue;
  }
  out.write(clipboardSequence(text, multiplexerFromEnvironment()));
  out.write(copiedLine(what, text));
  return Next::Continue;
}

Result<Next> saveArtifact(Shell& shell, const std::vector<std::string>& fields) {
  Output& out = shell.out;
  if (fields.size() != 3) {
    out.write("usage: /artifact-save <n> <file>\n");
    return Next::Continue;
  }
  const std::vector<Artifact>& artifacts = shell.session.Derived.Artifacts;
  const std::size_t number = artifactNumber(artifacts.size(), fields[1]);
  if (number == 0) {
    out.write("invalid artifact index\n");
    return Next::Continue;
  }
  const std::string file = expandHome(fields[2]);
  Status saved = replaceFile(file, artifacts[number - 1].Content + "\n", 0644);
  if (!saved) {
    writeError(out, saved.error().message);
  } else {
    out.writeUntrusted("saved code block " + std::to_string(number) + " to " + file + "\n");
  }
  return Next::Continue;
}

}  // namespace nusk
