#include "session/kept_conversations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/columns.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "session/load_session.h"
#include "session/record_line.h"
#include "sys/io.h"
#include "sys/replace_file.h"
#include "term/output.h"

namespace nusk {
namespace {

using json = nlohmann::json;

constexpr std::string_view kSuffix = ".jsonl";
constexpr std::string_view kIndexName = "index";
constexpr std::string_view kDataSuffix = ".data";
// A data file is a few hundred bytes; one past this is not one.
constexpr std::size_t kDataBytes = 1u << 20;
// The index keeps this much of a first prompt, more than a listing line can show.
constexpr std::size_t kPromptBytes = 400;
// An index line is a few hundred bytes; a line past this is not one, and is left out unread.
constexpr std::size_t kIndexLineBytes = 1u << 20;

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct FileStatus {
  std::int64_t written = 0;
  std::uint64_t size = 0;
};

std::optional<FileStatus> statusOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStatus{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_size)};
}

// The kept files of `dir` with their status, newest first (by last write, then by name).
std::vector<KeptSummary> keptFiles(const std::string& dir) {
  std::vector<KeptSummary> files;
  Result<std::vector<std::string>> entries = directoryEntries(dir);
  if (!entries) return files;
  for (const std::string& name : *entries) {
    if (!isKeptFileName(name)) continue;
    std::string path = dir;
    path += '/';
    path += name;
    if (std::optional<FileStatus> status = statusOf(path)) {
      KeptSummary file;
      file.file = name;
      file.written = status->written;
      file.size = status->size;
      files.push_back(std::move(file));
    }
  }
  std::sort(files.begin(), files.end(), [](const KeptSummary& a, const KeptSummary& b) {
    return a.written != b.written ? a.written > b.written : a.file > b.file;
  });
  return files;
}

std::string cutBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string firstUserPrompt(const std::vector<Turn>& turns) {
  for (const Turn& turn : turns) {
    const Message& message = turn.message;
    if (message.Role == "user") return cutBytes(messageDisplayContent(message.Content), kPromptBytes);
  }
  return {};
}

}  // namespace

std::map<std::string, KeptSummary> decodeKeptIndex(std::string_view content) {
  std::map<std::string, KeptSummary> index;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!jsonDepthWithin(line)) continue;
    json value = json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    KeptSummary entry;
    auto text = [&](const char* key) {
      auto it = value.find(key);
      return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) {
      auto it = value.find(key);
      return it != value.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{-1};
    };
    entry.file = text("file");
    entry.model = text("model");
    entry.firstPrompt = text("first");
    entry.terminal = text("terminal");
    entry.title = text("title");
    const std::int64_t size = number("size");
    const std::int64_t messages = number("messages");
    entry.written = number("written");
    if (!isKeptFileName(entry.file) || size < 0 || messages < 0) continue;
    entry.size = static_cast<std::uint64_t>(size);
    entry.messages = static_cast<std::size_t>(messages);
    index[entry.file] = std::move(entry);
  }
  return index;
}

std::string keptIndexLine(const KeptSummary& summary) {
  json line = {{"file", summary.file},   {"size", summary.size},         {"written", summary.written},
               {"model", summary.model}, {"messages", summary.messages}, {"first", summary.firstPrompt}};
  if (!summary.terminal.empty()) line["terminal"] = summary.terminal;
  if (!summary.title.empty()) line["title"] = summary.title;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

std::string keptDataName(std::string_view keptName) {
  if (keptName.ends_with(kSuffix)) keptName.remove_suffix(kSuffix.size());
  return std::string(keptName) + std::string(kDataSuffix);
}

std::string encodeConversationData(const ConversationData& data) {
  json object = json::object();
  if (!data.model.empty()) object["model"] = data.model;
  if (!data.terminal.empty()) object["terminal"] = data.terminal;
  if (!data.title.empty()) object["title"] = data.title;
  if (!data.sessionId.empty()) object["session_id"] = data.sessionId;
  if (data.late.Requests > 0) {
    object["late"] = {{"cost", data.late.Cost},
                      {"prompt_tokens", data.late.PromptTokens},
                      {"completion_tokens", data.late.CompletionTokens},
                      {"requests", data.late.Requests}};
  }
  std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

namespace {

// The "late" object of a data file; none (zero) when it is missing or any of its numbers is not one
// at or above zero.
LateTotal lateIn(const json& value) {
  auto late = value.find("late");
  if (late == value.end() || !late->is_object()) return {};
  const auto count = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = late->find(key);
    if (it == late->end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<std::int64_t>();
    return n >= 0 ? std::optional(n) : std::nullopt;
  };
  auto cost = late->find("cost");
  if (cost == late->end() || !cost->is_number() || !(cost->get<double>() >= 0)) return {};
  const std::optional<std::int64_t> in = count("prompt_tokens");
  const std::optional<std::int64_t> out = count("completion_tokens");
  const std::optional<std::int64_t> requests = count("requests");
  if (!in || !out || !requests) return {};
  return LateTotal{cost->get<double>(), *in, *out, *requests};
}

}  // namespace

std::optional<ConversationData> decodeConversationData(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  std::string storage;  // invalid UTF-8 reads as U+FFFD, as in records
  json value = json::parse(lenientJsonText(text, storage), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto field = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return ConversationData{field("model"), field("terminal"), field("title"), field("session_id"), lateIn(value)};
}

std::optional<ConversationData> readConversationData(const std::string& dir, std::string_view file) {
  const std::string path = dir + "/" + keptDataName(file);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.isOpen()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kDataBytes)) {
    return std::nullopt;
  }
  Result<ShortLines> content = readWithoutLongLines(fd.get(), path, kDataBytes);
  if (!content) return std::nullopt;
  return decodeConversationData(content->text);
}

namespace {

// What newSessionId makes: 32 hexadecimal digits. Anything else in a data file is not sent.
bool isSessionId(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The model, terminal and title of `file`: its data file's; where it has none (kept before there
// were data files), the index entry's.
void takeData(const std::string& dir, KeptSummary& file, const KeptSummary* entry) {
  if (std::optional<ConversationData> data = readConversationData(dir, file.file)) {
    if (!data->model.empty()) file.model = data->model;
    file.terminal = data->terminal;
    file.title = data->title;
  } else if (entry) {
    if (!entry->model.empty()) file.model = entry->model;
    file.terminal = entry->terminal;
    file.title = entry->title;
  }
}

// The summaries of the index of `dir` by file name; an unreadable index or line counts as none, and
// so does a line longer than kIndexLineBytes (left out as it is read, never held whole).
std::map<std::string, KeptSummary> readIndex(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kIndexName);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.isOpen()) return {};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Result<ShortLines> content = readWithoutLongLines(file.get(), path, kIndexLineBytes);
  if (!content) return {};
  return decodeKeptIndex(content->text);
}

// A summary read from the file itself, for a file the index does not describe as it is now.
void summarizeFile(const std::string& dir, KeptSummary& summary) {
  CutLastLine cut;
  Result<std::vector<sessionRecord>> records = readSessionRecords(dir + "/" + summary.file, &cut);
  if (!records) {
    summary.model = "-";
    summary.firstPrompt = "[unreadable: " + records.error().message + "]";
    return;
  }
  summary.model = "-";
  summary.messages = 0;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const sessionRecord& record = (*records)[i];
    if (i == 0 && record.Role == "system") continue;
    ++summary.messages;
    if (!record.Model.empty()) summary.model = record.Model;
    if (summary.firstPrompt.empty() && record.Role == "user" && record.Content) {
      const MessageContent content =
          record.Content->is_string()
              ? MessageContent(std::in_place_type<std::string>, record.Content->get<std::string>())
              : MessageContent(std::in_place_type<JsonContent>, *record.Content);
      summary.firstPrompt = cutBytes(messageDisplayContent(content), kPromptBytes);
    }
  }
}

// A kept file that a killed process was appending to ends in part of a line: that part is cut
// off (a last line that is whole but lacks its "\n" gets one), under the file's lock, so that
// "/load-session" reads the file again. A file another process holds may be growing: it stays.
void endWithWholeLine(const std::string& path) {
  Result<Lock> locked = lockFile(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0, LockWait::DontWait);
  if (!locked || !locked->held()) return;
  const int fd = locked->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n') return;
  CutLastLine cut;
  if (!readSessionRecordsEach(path, &cut, nullptr, [](sessionRecord&&) {})) return;  // not only its end is bad
  (void)cutToLine(fd, cut.keptBytes, path);
}

std::string cutToChars(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < width) {
    i += decodeUtf8(text.substr(i)).size;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::string conversationsDirectory() {
  const std::string state = stateDirectory();
  return state.empty() ? std::string() : state + "/conversations";
}

std::string keptFileStem(const std::tm& local, int attempt) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string name = stem;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name;
}

bool isKeptFileName(std::string_view name) {
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  if (name.size() < 15 || name[8] != '-' || !allDigits(name.substr(0, 8)) || !allDigits(name.substr(9, 6))) {
    return false;
  }
  const std::string_view attempt = name.substr(15);
  if (attempt.empty()) return true;
  return attempt.size() >= 2 && attempt[0] == '-' && attempt[1] != '0' && allDigits(attempt.substr(1));
}

std::string keptStartTime(std::string_view name) {
  if (name.size() < 15) return std::string(name);
  std::string time;
  time.append(name.substr(0, 4)).append("-").append(name.substr(4, 2)).append("-").append(name.substr(6, 2));
  time.append(" ").append(name.substr(9, 2)).append(":").append(name.substr(11, 2)).append(":");
  time.append(name.substr(13, 2));
  return time;
}

std::vector<KeptSummary> listKept(const std::string& dir, std::size_t limit, std::string_view except) {
  std::vector<KeptSummary> files = keptFiles(dir);
  std::erase_if(files, [&](const KeptSummary& file) { return file.file == except; });
  if (files.size() > limit) files.resize(limit);
  if (files.empty()) return files;
  const std::map<std::string, KeptSummary> index = readIndex(dir);
  for (KeptSummary& file : files) {
    auto known = index.find(file.file);
    if (known != index.end() && known->second.size == file.size && known->second.written == file.written) {
      file.model = known->second.model;
      file.messages = known->second.messages;
      file.firstPrompt = known->second.firstPrompt;
      file.terminal = known->second.terminal;
      file.title = known->second.title;
    } else {
      summarizeFile(dir, file);
      // The model column is the selected one, which the data file holds (or an old index).
      takeData(dir, file, known != index.end() ? &known->second : nullptr);
    }
  }
  return files;
}

std::size_t pruneKept(const std::string& dir, std::size_t keep, std::string_view except, std::size_t most) {
  std::size_t retained = except.empty() ? 0 : 1;  // `except` always stays
  std::size_t removed = 0;
  std::size_t over = 0;
  for (const KeptSummary& file : keptFiles(dir)) {
    if (file.file == except) continue;
    if (retained < keep) {
      ++retained;
      continue;
    }
    const std::string path = dir + "/" + file.file;
    if (removed < most && !isLockedElsewhere(path) && ::unlink(path.c_str()) == 0) {
      ::unlink((dir + "/" + keptDataName(file.file)).c_str());
      ++removed;
    } else {
      ++over;
    }
  }
  return over;
}

Status removeKept(const std::string& dir, const std::string& file) {
  const std::string path = dir + "/" + file;
  Result<Lock> locked = lockFile(path, O_RDONLY | O_NOFOLLOW, 0, LockWait::DontWait);
  if (!locked) return locked.error();
  if (!locked->held()) return Error::failed("another nusk is keeping " + path);
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  ::unlink((dir + "/" + keptDataName(file)).c_str());
  Result<Lock> lock = lockFile(dir, O_RDONLY | O_DIRECTORY, 0, LockWait::Wait);
  if (!lock) return lock.error();
  std::map<std::string, KeptSummary> index = readIndex(dir);
  if (index.erase(file) == 0) return ok();
  std::string content;
  for (const auto& [name, summary] : index) content += keptIndexLine(summary);
  return replaceFile(dir + "/" + std::string(kIndexName), content, 0600);
}

bool keptMatches(const KeptSummary& kept, std::string_view word) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string needle = lower(word);
  return lower(kept.title).find(needle) != std::string::npos ||
         lower(kept.firstPrompt).find(needle) != std::string::npos;
}

std::string conversationToContinue(const std::string& dir, std::string_view terminal,
                                   const std::function<bool(std::string_view)>& isOpen) {
  const std::vector<KeptSummary> files = keptFiles(dir);
  if (files.empty()) return {};
  // The terminal of an entry is that of the process that kept the file last, also when a crash
  // left the rest of its entry old: no other process writes to a file it does not hold.
  const std::map<std::string, KeptSummary> index = readIndex(dir);
  std::map<std::string, std::string> terminals;  // of the files whose entry is not current
  auto terminalOf = [&](const KeptSummary& file) -> std::string_view {
    auto known = index.find(file.file);
    if (known != index.end() && known->second.size == file.size && known->second.written == file.written) {
      return known->second.terminal;
    }
    auto read = terminals.find(file.file);
    if (read == terminals.end()) {
      KeptSummary data = file;
      takeData(dir, data, known != index.end() ? &known->second : nullptr);
      read = terminals.emplace(file.file, data.terminal).first;
    }
    return read->second;
  };
  if (!terminal.empty()) {
    for (const KeptSummary& file : files) {
      if (terminalOf(file) == terminal) return file.file;
    }
  }
  for (const KeptSummary& file : files) {
    const std::string_view from = terminalOf(file);
    if (from.empty() || !isOpen(from)) return file.file;
  }
  return {};
}

std::string resumeListing(const std::vector<KeptSummary>& kept, std::size_t width, bool inert) {
  std::string cells;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const KeptSummary& file = kept[i];
    auto oneCell = [](std::string text) {
      std::replace_if(
          text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
      return text;
    };
    std::string prompt = oneCell(file.title.empty() ? file.firstPrompt : file.title);
    std::string model = oneCell(file.model);  // read from the index or a record: any text
    if (inert) {
      prompt = inertControls(prompt);
      model = inertControls(model);
    }
    cells += std::to_string(i + 1);
    cells += '\t';
    cells += keptStartTime(file.file);
    cells += '\t';
    cells += model;
    cells += '\t';
    cells += std::to_string(file.messages);
    cells += file.messages == 1 ? " message\t" : " messages\t";
    cells += prompt;
    cells += '\n';
  }
  const std::string aligned = alignColumns(cells, 2);
  std::string listing;
  std::string_view rest = aligned;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string cut = cutToChars(line, width);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    listing += cut + "\n";
  }
  return listing;
}

ConversationKeeper::ConversationKeeper(std::string dir, bool on, std::string terminal)
    : dir_(std::move(dir)),
      on_(on && !dir_.empty()),
      terminal_(std::move(terminal)),
      noFolderUntold_(on && dir_.empty()) {}

Status ConversationKeeper::noFolder(const Session& session) {
  if (!noFolderUntold_ || session.Conversation.Turns.empty()) return ok();
  noFolderUntold_ = false;  // said once: nothing is kept for the rest of the run
  return Error::failed("no folder for the conversations: neither XDG_STATE_HOME nor HOME is set");
}

Status ConversationKeeper::checkFolders(bool onlyExisting) {
  const std::size_t slash = dir_.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir_.substr(0, slash);
  for (const std::string& dir : {parent, dir_}) {
    if (onlyExisting && !pathExists(dir)) continue;
    if (Status safe = checkPrivateFolder(dir); !safe) {
      on_ = false;
      return safe;
    }
  }
  return ok();
}

Status ConversationKeeper::openFolder() {
  if (!on_) return ok();
  return checkFolders(true);
}

void ConversationKeeper::tidyFolder() {
  if (!on_ || !pathExists(dir_)) return;
  removeStaleTemporaries(dir_);
  // The index notes each file's size after its last whole turn: a file of that size ends with a
  // whole line and need not be opened, so that a start with many kept files stays cheap.
  const std::map<std::string, KeptSummary> index = readIndex(dir_);
  const std::vector<KeptSummary> kept = keptFiles(dir_);
  // A data file whose kept file is gone was left by a removal cut short.
  if (Result<std::vector<std::string>> entries = directoryEntries(dir_)) {
    std::set<std::string> names;
    for (const KeptSummary& file : kept) names.insert(keptDataName(file.file));
    for (const std::string& name : *entries) {
      if (!name.ends_with(kDataSuffix) || names.contains(name)) continue;
      const std::string stem = name.substr(0, name.size() - kDataSuffix.size());
      if (isKeptFileName(stem + std::string(kSuffix))) ::unlink((dir_ + "/" + name).c_str());
    }
  }
  for (const KeptSummary& file : kept) {
    if (auto noted = index.find(file.file); noted != index.end() && noted->second.size == file.size) continue;
    endWithWholeLine(dir_ + "/" + file.file);
  }
}

// Each conversation this run starts removes at most one old one over keep_max, so that lowering
// it never removes many at once unasked.
void ConversationKeeper::pruneOld() { over_ = pruneKept(dir_, keepMax_, name_, 1); }

Status ConversationKeeper::fork(const Session& session, std::string title) {
  startAfresh();
  title_ = std::move(title);
  return sync(session);  // nothing to write before the first turn: the title waits for it
}

std::string ConversationKeeper::takeNotice() {
  if (over_ == 0 || overTold_) return {};
  overTold_ = true;
  return "[" + std::to_string(over_) + (over_ == 1 ? " kept conversation" : " kept conversations") +
         " over keep_max; /resume prune removes them]";
}

void ConversationKeeper::startAfresh() {
  waitForCopy();
  file_.close();
  name_.clear();
  title_.clear();
  data_.reset();
  kept_ = 0;
  failedAt_ = 0;
}

Status ConversationKeeper::sync(const Session& session) {
  // Nothing to write since a load: its copy goes on without the prompt waiting for it.
  if (copy_ && session.Conversation.Turns.size() == copy_->facts.messages) return ok();
  waitForCopy();
  return copyError(syncTurns(session));
}

Status ConversationKeeper::syncTurns(const Session& session) {
  if (!on_) return noFolder(session);
  if (session.Conversation.Turns.size() < kept_) startAfresh();  // not the conversation that was kept
  if (session.Conversation.Turns.size() == kept_ || session.Conversation.Turns.size() == failedAt_) return ok();
  auto failed = [&](const Error& error) -> Status {
    failedAt_ = session.Conversation.Turns.size();
    return error;
  };
  const bool fresh = !file_.isOpen();
  Result<std::string> records = encodeRecords(session, fresh ? 0 : kept_, fresh);
  if (!records) return failed(records.error());
  if (fresh) {
    if (Status made = writeNew(NewFileContent::of(*records)); !made) return failed(made.error());
    pruneOld();
  } else if (Status appended = appendDurably(file_.get(), *records, dir_ + "/" + name_); !appended) {
    return failed(appended.error());
  }
  kept_ = session.Conversation.Turns.size();
  failedAt_ = 0;
  return updateIndex(session);
}

Status ConversationKeeper::writeNew(const NewFileContent& content) {
  if (Status made = makePrivateDirectory(dir_); !made) return made;
  if (Status safe = checkFolders(false); !safe) return safe;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  Result<CreatedFile> created = writeUnderFreeName(
      dir_, [&](int attempt) { return keptFileStem(local, attempt) + std::string(kSuffix); }, content);
  if (!created) return created.error();
  file_ = std::move(created->file);
  name_ = std::move(created->name);
  return ok();
}

// The data file changes when the model or title does, or when another process wrote it last.
Status ConversationKeeper::writeData(const Facts& facts) {
  const ConversationData data{facts.model, terminal_, title_, keepsSessionId_ ? facts.sessionId : std::string(),
                              facts.late};
  if (data_ == data) return ok();
  if (Status written = replaceFile(dir_ + "/" + keptDataName(name_), encodeConversationData(data), 0600); !written) {
    return written;
  }
  data_ = data;
  return ok();
}

Status ConversationKeeper::keepData(const Session& session) {
  if (!on_ || !file_.isOpen()) return ok();
  return writeData(factsOf(session));
}

ConversationKeeper::Facts ConversationKeeper::factsOf(const Session& session) {
  return {session.Setup.Model, session.Conversation.Turns.size(), firstUserPrompt(session.Conversation.Turns),
          session.Conversation.SessionId, session.Conversation.Late};
}

Status ConversationKeeper::updateIndex(const Facts& facts) {
  // The data file first: the index is a copy of it, and an entry left behind by a crash in
  // between no longer matches its file and is not read.
  if (Status data = writeData(facts); !data) return data;
  Result<Lock> lock = lockFile(dir_, O_RDONLY | O_DIRECTORY, 0, LockWait::Wait);
  if (!lock) return lock.error();
  std::map<std::string, KeptSummary> index = readIndex(dir_);
  const std::optional<FileStatus> status = statusOf(dir_ + "/" + name_);
  if (!status) return systemError("stat", dir_ + "/" + name_, errno);
  KeptSummary& entry = index[name_];
  entry.file = name_;
  entry.written = status->written;
  entry.size = status->size;
  entry.model = facts.model;
  entry.messages = facts.messages;
  entry.firstPrompt = facts.firstPrompt;
  entry.terminal = terminal_;
  entry.title = title_;

  std::set<std::string> present;
  for (const KeptSummary& file : keptFiles(dir_)) present.insert(file.file);
  std::string content;
  for (const auto& [name, summary] : index) {
    if (!present.contains(name)) continue;
    content += keptIndexLine(summary);
  }
  return replaceFile(dir_ + "/" + std::string(kIndexName), content, 0600);
}

Status ConversationKeeper::replaceKept(const Session& session) {
  waitForCopy();
  return copyError(replaceWhole(session));
}

Status ConversationKeeper::replaceWhole(const Session& session) {
  if (!on_) return noFolder(session);
  if (!file_.isOpen()) return syncTurns(session);
  const std::string path = dir_ + "/" + name_;
  Result<std::string> records = encodeRecords(session, 0, true);
  if (!records) return records.error();
  Result<PreparedFile> prepared = prepareReplacement(path, *records, 0600);
  if (!prepared) return prepared.error();
  Result<UniqueFd> held = prepared->commitHeld();
  if (!held) return held.error();
  file_ = std::move(*held);
  kept_ = session.Conversation.Turns.size();
  failedAt_ = 0;
  return updateIndex(session);
}

Status ConversationKeeper::followLoaded(const Session& session, const LoadedSession& loaded) {
  return follow(session, loaded, {});
}

Status ConversationKeeper::follow(const Session& session, const LoadedSession& loaded, std::string title) {
  if (!on_) return noFolder(session);
  startAfresh();
  title_ = std::move(title);
  const RecordSource& source = loaded.source;
  if (!source.file.isOpen() || session.Conversation.Turns.empty()) return sync(session);
  // Copied by the kernel: no second encoding of a conversation that may be large. The copy and
  // its flush take the time of the disk, which the prompt does not wait for: they go on a thread
  // of their own with a descriptor of their own, and touch nothing else of this process.
  auto failed = [&](const Error& error) -> Status {
    failedAt_ = session.Conversation.Turns.size();
    return error;
  };
  if (Status made = makePrivateDirectory(dir_); !made) return failed(made.error());
  if (Status safe = checkFolders(false); !safe) return failed(safe.error());
  UniqueFd from(::fcntl(source.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!from.isOpen()) return failed(systemError("read", loaded.recordPath, errno));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto copy = [dir = dir_, from = std::move(from), length = source.bytes,
               tail = std::string(source.endsWithNewline ? "" : "\n"), path = loaded.recordPath, local] {
    return writeUnderFreeName(
        dir, [&](int attempt) { return keptFileStem(local, attempt) + std::string(kSuffix); },
        NewFileContent{from.get(), length, tail, path});
  };
  copy_ = PendingCopy{std::async(std::launch::async, std::move(copy)), factsOf(session)};
  return ok();
}

ConversationKeeper::~ConversationKeeper() {
  try {
    waitForCopy();
  } catch (...) {  // out of memory while naming it in the index: the copy itself is written
  }
}

void ConversationKeeper::waitForCopy() {
  if (!copy_) return;
  Result<CreatedFile> created = copy_->done.get();
  const Facts facts = std::move(copy_->facts);
  copy_.reset();
  if (!created) {
    failedAt_ = facts.messages;
    copyError_ = created.error();
    return;
  }
  file_ = std::move(created->file);
  name_ = std::move(created->name);
  pruneOld();
  kept_ = facts.messages;
  if (Status indexed = updateIndex(facts); !indexed) copyError_ = indexed.error();
}

Status ConversationKeeper::copyError(Status status) {
  if (!copyError_) return status;
  Error error = std::move(*copyError_);
  copyError_.reset();
  return error;
}

Status ConversationKeeper::finishCopy() {
  waitForCopy();
  return copyError(ok());
}

Result<ConversationKeeper::Resumed> ConversationKeeper::resume(Session& session, const std::string& file) {
  waitForCopy();
  Result<Resumed> resumed = resumeFile(session, file);
  if (resumed) {
    if (Status copied = copyError(ok()); !copied)
      resumed->keepingErrors.insert(resumed->keepingErrors.begin(), copied.error());
  }
  return resumed;
}

Result<ConversationKeeper::Resumed> ConversationKeeper::resumeFile(Session& session, const std::string& file) {
  const std::string path = dir_ + "/" + file;
  std::optional<UniqueFd> held;
  bool heldElsewhere = false;
  // The conversation in progress (numbered in a list shown before it began) is read again from its
  // file under the lock this process holds, and goes on in it.
  const bool current = on_ && file == name_ && file_.isOpen();
  const std::size_t keptBefore = kept_;
  if (current) {
    held = std::move(file_);
  } else if (on_) {
    Result<Lock> locked = lockFile(path, O_RDWR | O_APPEND | O_NOFOLLOW, 0, LockWait::DontWait);
    if (locked && locked->held()) {
      held = locked->release();
    } else if (locked) {
      heldElsewhere = true;
    }
  }
  CutLastLine cut;
  Result<LoadedSession> loaded = loadRecordFile(session, path, "", &cut);
  if (!loaded) {
    if (current) {
      file_ = std::move(*held);
      kept_ = keptBefore;
    }
    return loaded.error();
  }
  // The model selected when the conversation was last kept (say "openrouter/auto"), not the one
  // that answered, comes back: its data file has it (an old folder's index). Without either the
  // load's rule stands.
  const std::map<std::string, KeptSummary> index = readIndex(dir_);
  auto entry = index.find(file);
  KeptSummary data;
  data.file = file;
  takeData(dir_, data, entry != index.end() ? &entry->second : nullptr);
  // The cache id goes on with the conversation; one kept without it is a conversation of its own.
  const std::optional<ConversationData> kept = readConversationData(dir_, file);
  session.Conversation.SessionId = kept && isSessionId(kept->sessionId) ? kept->sessionId : newSessionId();
  // The statistics rebuilt from the records count the late costs of its cancelled replies too.
  session.Conversation.Late = kept ? kept->late : LateTotal{};
  addLate(session.Derived.Stats, session.Conversation.Late);
  if (!data.model.empty()) {
    session.Setup.Model = data.model;
    if (const ModelInfo* row = findModel(session.Setup.Model)) session.Setup.ModelType = std::string(row->Type);
    session.Transcript.LoadedModel = session.Setup.Model;  // the prompts were shown under it
  }
  Resumed resumed{std::move(loaded.value()), cut.dropped ? path : std::string(), false, {}};
  if (!on_) return resumed;
  if (held) {
    if (Status cutOff = cutToLine(held->get(), cut.keptBytes, path); !cutOff) {
      resumed.keepingErrors.push_back(cutOff.error());
    } else {
      file_ = std::move(*held);
      name_ = file;
      title_ = data.title;
      data_.reset();  // another process may have written it last
      kept_ = session.Conversation.Turns.size();
      if (Status indexed = updateIndex(session); !indexed) resumed.keepingErrors.push_back(indexed.error());
      return resumed;
    }
  }
  resumed.keptElsewhere = heldElsewhere;
  if (Status followed = follow(session, resumed.loaded, data.title); !followed) {
    resumed.keepingErrors.push_back(followed.error());
  }
  return resumed;
}

}  // namespace nusk
