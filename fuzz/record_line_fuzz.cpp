// A record line that decodes is written back in a form that decodes to the same line again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "session/record_line.h"

namespace {

std::string rewrite(const nusk::sessionRecord& record) {
  nusk::MessageContent content;
  if (record.Content) content = nusk::MessageContent(std::in_place_type<nusk::JsonContent>, *record.Content);
  nusk::Message message{record.Role, std::move(content)};
  nusk::turnMeta meta{record.Usage, record.Model, record.Time};
  std::string line;
  if (!nusk::appendRecordLine(line, message, &meta).ok()) return {};
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  nusk::Result<nusk::sessionRecord> record = nusk::decodeRecordLine(line);
  if (!record) return 0;
  const std::string once = rewrite(*record);
  if (once.empty()) return 0;
  nusk::Result<nusk::sessionRecord> again = nusk::decodeRecordLine(std::string_view(once).substr(0, once.size() - 1));
  if (!again) std::abort();
  if (rewrite(*again) != once) std::abort();
  return 0;
}
