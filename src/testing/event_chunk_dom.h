// Test support: a second, plainly written decoder of stream events through nlohmann's document
// model, to check the hand-written one against (unit tests and the fuzz target).
#pragma once

#include <string>
#include <string_view>

#include "service/event_chunk.h"

namespace nusk::testing {

struct DomDecoded {
  ChunkDecode kind;
  StreamChunk chunk;         // its `error` is left empty: see errorMessage
  std::string errorMessage;  // "stream error: ..." when the event carries an error
};

DomDecoded decodeEventWithDom(std::string_view payload);

// Where decodeEventChunk and decodeEventWithDom disagree about `payload`; empty when they agree.
std::string differenceFromDom(std::string_view payload);

// Where an EventChunkDecoder fed the lines of `events` one after another disagrees with
// decodeEventChunk on each line alone; empty when they agree on every line.
std::string differenceOfRepeats(std::string_view events);

}  // namespace nusk::testing
