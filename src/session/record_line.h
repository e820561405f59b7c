// One line of a session record file: a JSON object with the keys "role", "content", "usage",
// "model" and "time", written compactly and read back leniently (keys in any letter case).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/timestamp.h"
#include "service/messages.h"
#include "session/session.h"

namespace nusk {

struct sessionRecord {
  std::string Role;
  std::optional<nlohmann::json> Content;  // absent for a missing key or null
  std::optional<nusk::Usage> Usage;
  std::string Model;
  std::optional<Timestamp> Time;
  // An assistant message's file annotations; absent unless the line holds an array there.
  std::optional<nlohmann::json> Annotations = std::nullopt;
};

// Appends the record of `message` and "\n": "role", "content", "annotations" when the message has
// them, then "usage", "model" and "time" from `meta` when it is given and each is set. Fails, appending nothing, only
// for a cost that is not a finite number.
Status appendRecordLine(std::string& out, const Message& message, const turnMeta* meta);

// Decodes one line holding exactly one JSON value: an object fills the record, null leaves it empty.
// Keys match without regard to letter case; a later duplicate is decoded over an earlier one.
// "content" may be any value; token counts must be integers that fit in 64 bits; "time" must be
// an RFC 3339 time. Invalid UTF-8 inside strings reads as U+FFFD. Errors are short texts such as
// "role: expected a string, found a number".
Result<sessionRecord> decodeRecordLine(std::string_view line);

// Decodes the lines of one file one after another as decodeRecordLine does, keeping its working
// buffers from line to line instead of making them anew for each.
class RecordLineDecoder {
 public:
  RecordLineDecoder();
  ~RecordLineDecoder();
  RecordLineDecoder(const RecordLineDecoder&) = delete;
  RecordLineDecoder& operator=(const RecordLineDecoder&) = delete;

  Result<sessionRecord> decode(std::string_view line);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace nusk
