#include "session/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <random>

#include "base/numbers.h"
#include "sys/io.h"
#include "sys/private_files.h"

namespace nusk {
namespace {

// A ledger line is a few dozen bytes; a day of a thousand requests is well under a megabyte.
constexpr std::size_t kLedgerLineBytes = 256;
// Days kept besides today: yesterday's runs may still settle what they reserved before midnight.
constexpr int kDaysKept = 2;

std::optional<double> amountOf(std::string_view text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::string localDate(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

bool isDateName(std::string_view name) {
  if (name.size() != 10) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

double ledgerTotal(std::string_view text, std::vector<std::size_t>* damaged) {
  std::map<std::string, double, std::less<>> amounts;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ++number;
    const bool whole = end != std::string_view::npos;
    const std::string_view line = text.substr(start, (whole ? end : text.size()) - start);
    start = whole ? end + 1 : text.size();
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    const std::string_view kind = line.substr(0, first);
    std::optional<double> amount;
    if (whole && second != std::string_view::npos && second > first + 1 && (kind == "reserve" || kind == "cost")) {
      amount = amountOf(line.substr(second + 1));
    }
    if (!amount) {
      if (damaged) damaged->push_back(number);
      continue;
    }
    amounts[std::string(line.substr(first + 1, second - first - 1))] = *amount;
  }
  double total = 0;
  for (const auto& entry : amounts) total += entry.second;
  return total;
}

Ledger::Ledger(std::string dir, std::string today)
    : dir_(std::move(dir)), today_(std::move(today)), path_(dir_ + "/" + today_) {}

Ledger Ledger::forToday() {
  const std::string state = stateDirectory();
  return Ledger(state.empty() ? std::string() : state + "/spending", localDate(std::time(nullptr)));
}

Result<double> Ledger::readTotal(int fd) {
  Result<ShortLines> read = readWithoutLongLines(fd, path_, kLedgerLineBytes);
  if (!read) return read.error();
  std::vector<std::size_t> damaged;
  const double total = ledgerTotal(read->text, &damaged);
  // Lines too long to be read count as damaged too; they are told by count, as their place is
  // not known.
  for (std::size_t line : damaged) {
    if (std::find(told_.begin(), told_.end(), line) != told_.end()) continue;
    told_.push_back(line);
    notes_.push_back("[line " + std::to_string(line) + " of " + path_ + " is damaged; it is left out]");
  }
  if (read->skipped > 0 && std::find(told_.begin(), told_.end(), 0) == told_.end()) {
    told_.push_back(0);
    notes_.push_back("[" + std::to_string(read->skipped) + " over-long lines of " + path_ +
                     " are damaged; they are left out]");
  }
  return total;
}

Status Ledger::append(int fd, const std::string& line) {
  // A last line cut off by a crash is ended first, so that this one stands on its own.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::failed("stat " + path_ + ": failed");
  std::string bytes;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes += '\n';
  }
  bytes += line;
  return appendDurably(fd, bytes, path_);
}

void Ledger::prune() {
  if (pruned_) return;
  pruned_ = true;
  const std::string oldest = localDate(std::time(nullptr) - static_cast<std::time_t>(kDaysKept) * 24 * 3600);
  Result<std::vector<std::string>> names = directoryEntries(dir_);
  if (!names) return;
  for (const std::string& name : *names) {
    if (isDateName(name) && name < oldest) ::unlink((dir_ + "/" + name).c_str());
  }
}

Result<std::string> Ledger::reserve(const std::function<std::optional<double>(double spent)>& decide) {
  if (dir_.empty()) return Error::failed("keeping today's spending: no state folder (HOME is not set)");
  if (Status made = makePrivateDirectory(dir_); !made)
    return Error::failed("keeping today's spending: " + made.error().message);
  prune();
  Result<Lock> locked = lockFile(path_, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600, LockWait::Wait);
  if (!locked) return Error::failed("keeping today's spending: " + locked.error().message);
  const int fd = locked->fd();
  Result<double> spent = readTotal(fd);
  if (!spent) return Error::failed("keeping today's spending: " + spent.error().message);
  const std::optional<double> amount = decide(*spent);
  if (!amount) return std::string();
  static std::mt19937_64 random{std::random_device{}()};
  std::string id =
      std::to_string(::getpid()) + "-" + std::to_string(++counter_) + "-" + std::to_string(random() % 1000000);
  if (Status written = append(fd, "reserve " + id + " " + formatEcma(*amount) + "\n"); !written) {
    return Error::failed("keeping today's spending: " + written.error().message);
  }
  return id;
}

Status Ledger::settle(const std::string& id, double cost) {
  if (id.empty() || dir_.empty()) return ok();
  Result<Lock> locked = lockFile(path_, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600, LockWait::Wait);
  if (!locked) return Error::failed("keeping today's spending: " + locked.error().message);
  if (Status written = append(locked->fd(), "cost " + id + " " + formatEcma(std::max(0.0, cost)) + "\n"); !written) {
    return Error::failed("keeping today's spending: " + written.error().message);
  }
  return ok();
}

Result<double> Ledger::total() {
  if (dir_.empty() || !pathExists(path_)) return 0.0;
  Result<Lock> locked = lockFile(path_, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600, LockWait::Wait);
  if (!locked) return Error::failed("reading today's spending: " + locked.error().message);
  Result<double> spent = readTotal(locked->fd());
  if (!spent) return Error::failed("reading today's spending: " + spent.error().message);
  return spent;
}

std::vector<std::string> Ledger::takeNotes() { return std::exchange(notes_, {}); }

}  // namespace nusk
