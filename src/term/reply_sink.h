// Where the text of a streamed reply goes: word-wrapped and made inert on a terminal, byte for
// byte anywhere else.
#pragma once

#include <optional>
#include <string_view>

#include "term/output.h"
#include "term/wrap_writer.h"

namespace nusk {

class ReplySink {
 public:
  // Wraps at replyWrapWidth(fd) when `fd` is a terminal (isTerminal).
  ReplySink(Output& out, int fd);

  void write(std::string_view piece);
  // Prints what wrapping still holds back, at the end of a reply.
  void finish();

 private:
  Output& out_;
  std::optional<wrapWriter> wrapper_;
};

}  // namespace nusk
