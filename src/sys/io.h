// Plain POSIX I/O: whole writes to a descriptor, whole-file reads, file status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace nusk {

// Writes all of `bytes`, retrying on interruption and short writes. Returns false when the
// descriptor refuses them (a closed pipe, a full disk).
bool writeAll(int fd, std::string_view bytes);

// Writes `bytes` as the whole content of the file at `path`, created with `mode` (less the umask)
// when it does not exist. Errors name the step and the path ("open PATH: permission denied").
Status writeFile(const std::string& path, std::string_view bytes, unsigned mode);

// The whole content of the file at `path`; the error is the system's text ("is a directory").
// With `headroom`, the string has room for that many more bytes, so that a caller can add to the
// content without a second copy of it.
Result<std::string> readWholeFile(const std::string& path, std::size_t headroom = 0);

// Everything from the current position of `fd` to the end of its file, read into room made once
// for it (plus `headroom` more); errors name `pathForErrors` ("read PATH: ...").
Result<std::string> readToEnd(int fd, const std::string& pathForErrors, std::size_t headroom = 0);

// The text of a file without its over-long lines: see readWithoutLongLines.
struct ShortLines {
  std::string text;            // the lines kept, each with its "\n" (a last one may lack it)
  std::uint64_t bytes = 0;     // bytes read from the file, those of the lines left out too
  std::size_t skipped = 0;     // lines left out
  bool endsInLineFeed = true;  // whether the last byte read was "\n" (or nothing was read)
};

// Everything from the current position of `fd` to the end of its file, as readToEnd reads it, but
// a line of more than `maxLine` bytes (not counting its "\n") is left out with its "\n": it is
// dropped as it is read, so memory holds at most `maxLine` bytes of it, never the whole line.
Result<ShortLines> readWithoutLongLines(int fd, const std::string& pathForErrors, std::size_t maxLine);
// The same for the whole file at `path`; errors as readWholeFile's.
Result<ShortLines> readFileWithoutLongLines(const std::string& path, std::size_t maxLine);

// Hands what is left of the file of `fd` to `onPiece` in pieces of at most 64 KiB, as
// readFileInPieces does; errors name `pathForErrors`.
Status readInPieces(int fd, const std::string& pathForErrors, const std::function<bool(std::string_view)>& onPiece);

// Hands the content of the file at `path` to `onPiece` in pieces of at most 64 KiB, in order, until
// the end or until `onPiece` returns false; memory stays at one piece. Errors as readWholeFile's.
// With `keepOpen`, the descriptor read from is handed over there instead of being closed.
Status readFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& onPiece,
                        UniqueFd* keepOpen = nullptr);

// What tells whether a file changed since it was last looked at: its size and modification time.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
Result<FileStamp> fileStamp(int fd, const std::string& pathForErrors);

// Up to `size` bytes of the file of `fd` from `offset`, fewer only at its end (0 there); the
// descriptor's own offset is left alone. Errors name `pathForErrors` ("read PATH: ...").
Result<std::size_t> readAt(int fd, std::uint64_t offset, char* buffer, std::size_t size,
                           const std::string& pathForErrors);

// Appends the first `length` bytes of the file of `from` to the file of `to` (not opened for
// appending), leaving the offset of `from` alone; the kernel copies where it can, so the bytes
// need not pass through memory here. A file shorter than `length` is an error. Errors name the
// step and the path ("read FROM: ...", "write TO: ...").
Status copyFileStart(int from, std::uint64_t length, int to, const std::string& fromPath, const std::string& toPath);

// The names of the entries of `dir`, "." and ".." left out, in the order the system gives them.
Result<std::vector<std::string>> directoryEntries(const std::string& dir);

// Everything left on standard input, read to its end.
Result<std::string> readStandardInput();

// True when `fd` is a character device (a terminal); false when its status cannot be read.
bool isCharDevice(int fd);

// True when the status of `path` can be read (following links).
bool pathExists(const std::string& path);

// Whether `path` (following links) is a directory; the error is the system's text ("no such file
// or directory") when its status cannot be read.
Result<bool> isDirectory(const std::string& path);

// Whether opening `path` for writing (created when missing) would succeed as far as its folder
// and an existing file allow, without creating or changing anything: the error is what that
// open would say ("open PATH: no such file or directory", "open PATH: permission denied").
Status checkWritablePath(const std::string& path);

// The system's text for an errno value ("no such file or directory"), in lower case first letter
// as error texts are shown in the middle of a line.
std::string systemErrorText(int errnum);

// The error of a failed system call: "WHAT PATH: REASON", or "WHAT: REASON" without a path,
// REASON being systemErrorText(errnum) ("open /a/b: no such file or directory").
Error systemError(std::string_view what, std::string_view path, int errnum);
Error systemError(std::string_view what, int errnum);

}  // namespace nusk
