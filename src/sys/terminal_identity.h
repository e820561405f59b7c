// Which terminal this process was started from, as a name that is this terminal's alone while it
// is open: the controlling terminal's device number, and the process id and start time of the
// leader of the session the terminal belongs to. The device number alone is not enough: when a
// terminal is closed, the next one opened gets its device again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

// The fields of a /proc/PID/stat line that say which terminal and session a process is in.
struct ProcessStat {
  std::int64_t session = 0;   // the session id: the process id of its leader
  std::int64_t terminal = 0;  // tty_nr, the controlling terminal's device number; 0 for none
  std::uint64_t started = 0;  // starttime, in clock ticks since the machine started
};

// The fields of the content of a /proc/PID/stat file; none when it does not read as one. The
// command name in parentheses may hold spaces and parentheses itself: the fields are counted from
// the last ")".
std::optional<ProcessStat> parseProcessStat(std::string_view content);

// "DEVICE:LEADER:STARTED" for this process's controlling terminal; empty when it has none (a
// daemon, a job started with setsid) or /proc cannot tell.
std::string thisTerminal();

// Whether the terminal named `identity` (as thisTerminal gives it) is still open: its session
// leader is the same process (the same start time) and still has that terminal. False for an
// empty or unreadable name.
bool isTerminalOpen(std::string_view identity);

}  // namespace nusk
