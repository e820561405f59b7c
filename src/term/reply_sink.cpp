#include "term/reply_sink.h"

#include "term/style.h"

namespace nusk {

ReplySink::ReplySink(Output& out, std::size_t width) : out_(out) {
  if (out.isTerminal()) wrapper_.emplace(out, width);
}

ReplySink::ReplySink(Output& out, std::size_t width, std::optional<MarkdownLook> markdown) : out_(out) {
  if (!out.isTerminal()) return;
  if (markdown) {
    markdown_.emplace(out, width, *markdown);
  } else {
    wrapper_.emplace(out, width);
  }
}

MarkdownLook markdownLook(bool hyperlinks) { return MarkdownLook{isStylingOn(), hyperlinks}; }

void ReplySink::write(std::string_view piece) {
  if (markdown_) {
    markdown_->WriteString(piece);  // which shows controls inert itself
  } else if (!wrapper_) {
    out_.write(piece);
  } else if (hasUnsafeControlsInUtf8(piece)) {  // reply text is decoded JSON: valid UTF-8
    wrapper_->WriteValidString(inertControls(piece));
  } else {
    wrapper_->WriteValidString(piece);
  }
}

void ReplySink::finish() {
  if (wrapper_) wrapper_->Flush();
  if (markdown_) markdown_->Flush();
}

void ReasoningSink::write(std::string_view piece) {
  if (!open_ && isStylingOn()) out_.write(kDimOn);
  open_ = true;
  sink_.write(piece);
}

bool ReasoningSink::close() {
  if (!open_) return false;
  open_ = false;
  sink_.finish();
  if (isStylingOn()) out_.write(kDimOff);
  return true;
}

}  // namespace nusk
