// Conversations kept on disk while they happen, so that closing the terminal, a crash or a
// `kill -9` loses at most the turn in flight, and "/resume" can bring them back.
//
// Each conversation is one record file (the format of session files) in the conversations
// directory, named by the local time it was started: "YYYYMMDD-HHMMSS.jsonl", "-2", "-3"... when
// the name is taken. Files are 0600 in a 0700 directory. A file is appended to only by the process
// that holds an exclusive lock on it, and an edit of the conversation is a whole new file renamed
// over it, never an appended edit record, so that a kept file always loads with "/load-session".
//
// What is known about a conversation that is not a message lives in its data file beside it,
// "STEM.data" (one JSON object, replaced whole when it changes): the model selected (not the one
// that answered: "/resume" restores it), the terminal it was last kept from (see
// sys/terminal_identity.h, so that `--continue` finds this terminal's), its title. Beside the
// files, "index" holds one JSON line per file (its size and time of last write when summarised,
// message count, first prompt, and a copy of its data), rewritten whole after each turn, so that
// listing reads no conversation whose summary is current; the index can be rebuilt from the kept
// files and their data files. Where the data file is missing (folders kept before there were
// data files), the index's model and terminal stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/load_session.h"
#include "session/session.h"
#include "session/session_files.h"
#include "sys/private_files.h"

namespace nusk {

// How many kept conversations are retained unless keep_max says otherwise, and how many "/resume"
// lists.
inline constexpr std::size_t kKeptConversations = 100;
inline constexpr std::size_t kResumeListed = 10;

// "$STATE/conversations" (see stateDirectory); empty when there is no state directory.
std::string conversationsDirectory();

// "YYYYMMDD-HHMMSS" of a broken-down time, with "-N" after it when `attempt` is N > 1.
std::string keptFileStem(const std::tm& local, int attempt);

// True for the names keptFileStem makes, followed by ".jsonl".
bool isKeptFileName(std::string_view name);

// "YYYY-MM-DD HH:MM:SS" from a kept file's name.
std::string keptStartTime(std::string_view name);

struct KeptSummary {
  std::string file;          // the name in the directory
  std::int64_t written = 0;  // time of the last write, in nanoseconds since the epoch
  std::uint64_t size = 0;
  std::string model;
  std::size_t messages = 0;  // as loading counts them: a leading system record is not one
  std::string firstPrompt;
  std::string terminal;  // the terminal it was last kept from (thisTerminal), or ""
  std::string title{};   // given with "/fork NAME", or "" ({}: initialisers may leave it out)
};

// A conversation's data file: what is known about it that is not a message.
struct ConversationData {
  std::string model;     // the model selected when it was last kept
  std::string terminal;  // the terminal it was last kept from, or ""
  std::string title;     // or ""
  // The conversation's id for the service's prompt cache, kept while the cache setting is "auto"
  // so that a resumed conversation goes on with it; or "".
  std::string sessionId{};
  // The late costs of its cancelled replies ("late", left out while there are none).
  LateTotal late{};

  bool operator==(const ConversationData&) const = default;
};

// "STEM.data" for the kept file "STEM.jsonl".
std::string keptDataName(std::string_view keptName);
// The data file's text ("\n" included; a field left empty is left out), and the text read back
// (std::nullopt for what is not such an object; unknown keys are ignored).
std::string encodeConversationData(const ConversationData& data);
std::optional<ConversationData> decodeConversationData(std::string_view text);
// The data file of the kept file `file` of `dir`; std::nullopt when there is none or it is unreadable.
std::optional<ConversationData> readConversationData(const std::string& dir, std::string_view file);

// The index's text read into summaries by file name, and one summary as its line of the index
// ("\n" included). An unreadable line, or one without a kept file's name or with a negative size
// or message count, counts as none. Declared for the fuzz target, which reads what the writer
// writes without a directory; listKept and the keeper use them through the index file.
std::map<std::string, KeptSummary> decodeKeptIndex(std::string_view content);
std::string keptIndexLine(const KeptSummary& summary);

// The kept conversations of `dir`, newest (last written) first, at most `limit`, leaving out the
// file named `except`. Summaries come from the index; a file that changed since its summary was
// written is read.
std::vector<KeptSummary> listKept(const std::string& dir, std::size_t limit, std::string_view except);

// Removes the oldest kept files of `dir` (by last write) so that `keep` remain, never `except`
// nor a file another process holds, at most `most` of them (with their data files). How many are
// still over `keep` after it.
std::size_t pruneKept(const std::string& dir, std::size_t keep, std::string_view except,
                      std::size_t most = static_cast<std::size_t>(-1));

// Removes the kept conversation `file` of `dir`: its file, its data file and its line of the index.
// An error when another process holds it, or when it cannot be removed.
Status removeKept(const std::string& dir, const std::string& file);

// Whether the title or first prompt of `kept` holds `word`, letter case ignored (ASCII letters).
bool keptMatches(const KeptSummary& kept, std::string_view word);

// The kept conversation of `dir` that `--continue` goes on with, by file name: the newest (last
// written) of those last kept from `terminal`; when there is none (or `terminal` is empty), the
// newest of the others that were not last kept from another terminal that is still open, so that
// two terminals working at once never continue each other's conversation. `isOpen` tells whether
// a terminal is open (isTerminalOpen; a seam for the tests). Empty when there is none.
std::string conversationToContinue(const std::string& dir, std::string_view terminal,
                                   const std::function<bool(std::string_view)>& isOpen);

// What `--continue` hands a runner: the kept file to go on with (as conversationToContinue names
// it), and the model the command line gives (-m), which replaces the conversation's for the run;
// empty when none was given.
struct Continuation {
  std::string file;
  std::string model;   // the command line's -m, empty when not given
  std::string system;  // the command line's -s, empty when not given
};

// The lines "/resume" prints: number, start time, model, message count ("1 message", "2 messages")
// and first prompt, each line cut to `width` characters. Control characters of the prompt are
// made inert when `inert`.
std::string resumeListing(const std::vector<KeptSummary>& kept, std::size_t width, bool inert);

class ConversationKeeper {
 public:
  // `dir` as conversationsDirectory gives it; with `on` false nothing is ever written. With `on` and
  // no directory nothing is written either, and the first turn to keep returns an error saying so.
  // `terminal` (thisTerminal) goes into the index entry of each conversation this process keeps.
  ConversationKeeper(std::string dir, bool on, std::string terminal = {});
  // Waits for the copy of a load (finishCopy, its error unsaid).
  ~ConversationKeeper();
  ConversationKeeper(const ConversationKeeper&) = delete;
  ConversationKeeper& operator=(const ConversationKeeper&) = delete;

  const std::string& directory() const { return dir_; }

  // At start-up: checks the folder (checkPrivateFolder, on it and on the state folder it is in;
  // an unsafe one is this error and keeping turns off). Missing folders are fine.
  Status openFolder();
  // After openFolder, tidies what killed processes left in the folder: temporary files no process
  // holds are removed, and a kept file that no process holds and that ends in part of a line is
  // cut back to its whole lines. Says nothing; the interactive mode runs it once its first prompt
  // shows, so that many kept files do not delay the prompt.
  void tidyFolder();
  // The name of the file the conversation is kept in, empty before its first turn (and while the
  // copy of a load is being written).
  const std::string& currentFile() const { return name_; }

  // After a turn was recorded: appends the records of the messages not yet kept (the first time,
  // the system prompt's record first), in one write, flushed to the disk; the first time the
  // file is made and old files are pruned. On an error the messages stay pending and go with the
  // next turn (not before: one error per failed turn). With no new message since a load, the copy
  // of the load is not waited for.
  Status sync(const Session& session);

  // The conversation was replaced by one loaded from a saved session: a new kept file holding all
  // its records follows it from now on, written whole before it appears. The records are the lines
  // the load read, copied as they are (they load to the same conversation); without its file they
  // are written anew. The copy is written and flushed on a thread of its own (the loaded file
  // holds the conversation meanwhile): the error returned is only one found before it starts.
  // Every later call that writes waits for it first, and the first that returns a Status (or
  // Resumed::keepingErrors) returns the copy's error.
  Status followLoaded(const Session& session, const LoadedSession& loaded);
  // Waits for the copy of a load, if one is being written, and returns its error (once).
  Status finishCopy();

  // What "/resume N" did besides loading.
  struct Resumed {
    LoadedSession loaded;
    std::string cutFrom;               // the file whose cut-off last line was left out (and cut off), or ""
    bool keptElsewhere = false;        // another process keeps that file: a new file follows
    std::vector<Error> keepingErrors;  // the conversation is loaded but not (yet) kept
  };

  // "/resume N": loads the kept conversation `file` into `session` as "/load-session" does, but
  // with the model selected when it was last kept (from the index; without an entry, the load's
  // rule); a last line cut off is left out, and cut from the file before it grows. The file goes on
  // growing when this process can lock it (or holds it already: the conversation in progress),
  // else a new file follows. An error when nothing was loaded.
  Result<Resumed> resume(Session& session, const std::string& file);

  // After an edit of the conversation ("/undo", "/retry"): the kept file is replaced by one holding
  // the conversation as it is now, written whole beside it and renamed over it, so that a crash at
  // any moment leaves it loading as before the edit or as after it. Nothing kept yet: as sync.
  Status replaceKept(const Session& session);

  // After a late cost came for the conversation in progress: its data file is written again when
  // the conversation is kept already (else its first turn writes it).
  Status keepData(const Session& session);

  // "/fork [NAME]": the conversation goes on in a new kept file, which holds it whole from now on,
  // with `title` (may be empty) as its title; the file it was kept in stays as it is.
  Status fork(const Session& session, std::string title);

  // How many conversations are retained (keep_max).
  void setKeepMax(std::size_t keepMax) { keepMax_ = keepMax; }
  // Whether the data file keeps the conversation's cache id (the cache setting is "auto"), which a
  // resume then gives back to the session.
  void setKeepsSessionId(bool keeps) { keepsSessionId_ = keeps; }
  std::size_t keepMax() const { return keepMax_; }
  // The line to show once when more old conversations are over keep_max than pruning removes, or
  // "" (said once: later calls give "").
  std::string takeNotice();

  // The next turn starts a new kept file (a cleared conversation); the current one stays as it is.
  void startAfresh();

 private:
  // checkPrivateFolder on the state folder and the conversations folder (with `onlyExisting`,
  // those that exist); an unsafe one turns keeping off.
  Status checkFolders(bool onlyExisting);
  Status writeNew(const NewFileContent& content);
  // sync, replaceKept and resume once the copy of a load is written.
  Status syncTurns(const Session& session);
  Status replaceWhole(const Session& session);
  Result<Resumed> resumeFile(Session& session, const std::string& file);
  // What the index says of the conversation besides its file.
  struct Facts {
    std::string model;
    std::size_t messages = 0;
    std::string firstPrompt;
    std::string sessionId;
    LateTotal late;
  };
  static Facts factsOf(const Session& session);
  Status updateIndex(const Session& session) { return updateIndex(factsOf(session)); }
  Status updateIndex(const Facts& facts);
  Status writeData(const Facts& facts);
  // Waits for the copy of a load; its error is kept for copyError().
  void waitForCopy();
  // `status` unless the copy of a load failed unreported: then that error (once).
  Status copyError(Status status);
  Status follow(const Session& session, const LoadedSession& loaded, std::string title);
  Status noFolder(const Session& session);

  std::string dir_;
  bool on_;
  std::string terminal_;
  std::string title_;                     // of the conversation kept now
  std::optional<ConversationData> data_;  // what this process last wrote to its data file
  UniqueFd file_;
  std::string name_;
  std::size_t kept_ = 0;      // messages of the session already in the file
  std::size_t failedAt_ = 0;  // the message count when keeping last failed: retried at the next turn
  bool noFolderUntold_;       // keeping is on but there is no state directory, not yet said
  std::size_t keepMax_ = kKeptConversations;
  bool keepsSessionId_ = false;
  // The copy of a load being written on its own thread (followLoaded); what the index gets of it.
  struct PendingCopy {
    std::future<Result<CreatedFile>> done;
    Facts facts;
  };
  std::optional<PendingCopy> copy_;
  std::optional<Error> copyError_;  // the copy failed; not reported yet
  std::size_t over_ = 0;            // conversations over keepMax_ after the last pruning
  bool overTold_ = false;
  void pruneOld();
};

}  // namespace nusk
