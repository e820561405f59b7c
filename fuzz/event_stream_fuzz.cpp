// The event decoder must give the same reply however the bytes are split, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/event_stream.h"

namespace {

nusk::ChatReply decode(std::string_view body, std::size_t step, std::string& pieces) {
  nusk::EventStreamDecoder decoder(nullptr, [&](std::string_view piece) { pieces.append(piece); });
  bool more = true;
  for (std::size_t i = 0; more && i < body.size(); i += step) more = decoder.feed(body.substr(i, step));
  if (more) decoder.finish();
  return decoder.reply();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole, split;
  nusk::ChatReply a = decode(body, body.size() + 1, whole);
  nusk::ChatReply b = decode(body, step, split);
  if (a.content != b.content || whole != split || a.content != whole || a.model != b.model ||
      a.annotations.size() != b.annotations.size() || a.usage.has_value() != b.usage.has_value()) {
    std::abort();
  }
  return 0;
}
