// Where the text of a streamed reply goes: word-wrapped and made inert on a terminal, byte for
// byte anywhere else.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "term/markdown_writer.h"
#include "term/output.h"
#include "term/wrap_writer.h"

namespace nusk {

class ReplySink {
 public:
  // Wraps at `width` columns when `out` is a terminal (Output::isTerminal); replyWrapWidth gives
  // the width of a reply.
  ReplySink(Output& out, std::size_t width);
  // With `markdown`, a terminal shows the reply rendered from its Markdown (markdownWriter)
  // instead; elsewhere it still passes unchanged.
  ReplySink(Output& out, std::size_t width, std::optional<MarkdownLook> markdown);

  void write(std::string_view piece);
  // Prints what wrapping still holds back, at the end of a reply.
  void finish();

 private:
  Output& out_;
  std::optional<wrapWriter> wrapper_;
  std::optional<markdownWriter> markdown_;
};

// The look of rendered Markdown: styled unless NO_COLOR, hyperlinks as the setting says.
MarkdownLook markdownLook(bool hyperlinks);

// What a model streams while it thinks, for a terminal: dim (unless NO_COLOR), wrapped and made
// inert as a reply is, through a ReplySink of its own.
class ReasoningSink {
 public:
  ReasoningSink(Output& out, std::size_t width) : out_(out), sink_(out, width) {}

  // The first piece turns the dim on.
  void write(std::string_view piece);
  // Ends what is shown: the open line, then the dim. True when anything had been shown since the
  // last close.
  bool close();

 private:
  Output& out_;
  ReplySink sink_;
  bool open_ = false;
};

}  // namespace nusk
