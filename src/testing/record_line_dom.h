// Test support: the record-line decoder written over nlohmann's document parser, to check the
// hand-written one against (unit tests and the fuzz target).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "session/record_line.h"

namespace nusk::testing {

// Decodes a record line by the same rules as decodeRecordLine, through nlohmann's SAX parser.
Result<sessionRecord> decodeRecordLineWithDom(std::string_view line);

// Where decodeRecordLine and decodeRecordLineWithDom disagree about `line` (a different record, or
// a different error text); empty when they agree.
std::string recordDifferenceFromDom(std::string_view line);

// Where one RecordLineDecoder, given the lines of `text` ("\n"-separated) one after another, reads a
// line otherwise than decodeRecordLine reads it alone; empty when it never does.
std::string decoderDifferenceFromFresh(std::string_view text);

}  // namespace nusk::testing
