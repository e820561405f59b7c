#include "sys/terminal_identity.h"

#include <unistd.h>

#include <charconv>
#include <vector>

#include "sys/io.h"

namespace nusk {
namespace {

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<ProcessStat> readProcessStat(const std::string& pid) {
  std::string content;
  // /proc files show a size of 0: read until the end.
  Status read = readFileInPieces("/proc/" + pid + "/stat", [&](std::string_view piece) {
    content.append(piece);
    return content.size() < 4096;  // a stat line is a few hundred bytes
  });
  if (!read) return std::nullopt;
  return parseProcessStat(content);
}

std::string identityOf(const ProcessStat& leader, std::int64_t session) {
  return std::to_string(leader.terminal) + ":" + std::to_string(session) + ":" + std::to_string(leader.started);
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view content) {
  const std::size_t close = content.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = content.substr(close + 1);
  // Fields 3 (state) onwards; starttime is field 22.
  std::vector<std::string_view> fields;
  while (fields.size() < 20) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  ProcessStat stat;
  if (fields.size() < 20 || !parseNumber(fields[3], stat.session) || !parseNumber(fields[4], stat.terminal) ||
      !parseNumber(fields[19], stat.started)) {
    return std::nullopt;
  }
  return stat;
}

std::string thisTerminal() {
  const std::optional<ProcessStat> self = readProcessStat("self");
  if (!self || self->terminal == 0 || self->session <= 0) return {};
  const std::optional<ProcessStat> leader = readProcessStat(std::to_string(self->session));
  // A leader gone (or one that let go of the terminal) leaves the terminal to whoever opens it next.
  if (!leader || leader->terminal != self->terminal) return {};
  return identityOf(*leader, self->session);
}

bool isTerminalOpen(std::string_view identity) {
  const std::size_t first = identity.find(':');
  const std::size_t second = first == std::string_view::npos ? first : identity.find(':', first + 1);
  std::int64_t session = 0;
  if (second == std::string_view::npos || !parseNumber(identity.substr(first + 1, second - first - 1), session) ||
      session <= 0) {
    return false;
  }
  const std::optional<ProcessStat> leader = readProcessStat(std::to_string(session));
  return leader && leader->terminal != 0 && identityOf(*leader, session) == identity;
}

}  // namespace nusk
