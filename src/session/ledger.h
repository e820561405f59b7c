// The ledger of a day's spending, shared by every run on the machine while max_cost_day is set: a
// file per local calendar day in the state folder ("spending/YYYY-MM-DD", 0600), each line a
// reservation made before a request is sent or the cost that replaced it. Reading, checking and
// reserving happen under one lock, so that two processes cannot both pass the limit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nusk {

// The day's total from a ledger's lines: for each entry its last amount (a cost replaces the
// reservation of the same entry). A line that is not "reserve ID DOLLARS" or "cost ID DOLLARS" is
// skipped and its number (from 1) put in `damaged`; a last line without its "\n" too.
double ledgerTotal(std::string_view text, std::vector<std::size_t>* damaged = nullptr);

class Ledger {
 public:
  // `dir` is the ledger's folder (made when first needed); `today` the local date, "YYYY-MM-DD".
  Ledger(std::string dir, std::string today);

  // The ledger of the state folder for the local date now.
  static Ledger forToday();

  // Under the lock: the day's total so far, handed to `decide`, which gives the amount to reserve
  // or none to reserve nothing; a reservation is written before the lock is let go. The id of the
  // reservation, empty when none was made.
  Result<std::string> reserve(const std::function<std::optional<double>(double spent)>& decide);

  // Replaces the reservation `id` by what the request cost.
  Status settle(const std::string& id, double cost);

  // The day's total, read under the lock.
  Result<double> total();

  // The notes of damaged lines read since the last call, one a line, each said once.
  std::vector<std::string> takeNotes();

  const std::string& path() const { return path_; }

 private:
  Status append(int fd, const std::string& line);
  Result<double> readTotal(int fd);
  void prune();

  std::string dir_;
  std::string today_;
  std::string path_;
  std::vector<std::string> notes_;
  std::vector<std::size_t> told_;
  bool pruned_ = false;
  unsigned counter_ = 0;
};

}  // namespace nusk
