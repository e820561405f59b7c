// Reading the fields of decoded service answers with strict types: a value of the wrong kind is
// a decoding failure, while a missing key or null leaves the field as it was.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "service/messages.h"

namespace nusk {

bool readString(const nlohmann::json& object, const char* key, std::string& out);
// Integers that fit in 64 signed bits; a fraction or an exponent is a failure.
bool readInt(const nlohmann::json& object, const char* key, std::int64_t& out);
bool readFloat(const nlohmann::json& object, const char* key, double& out);

// The member `key` when it is an object (or an array with `wantArray`); nullptr when absent or
// null; nullptr with `ok` cleared when it is of another kind.
const nlohmann::json* member(const nlohmann::json& object, const char* key, bool wantArray, bool& ok);

// The four counts of a "usage" object in an answer of the service (the image answer; the
// document-model event decoder of the tests), and the reasoning and cached counts of its two
// details objects when they are given: keys as the service spells them, missing or null counts
// left as they are, a value of another type refused. The event reader (event_chunk) reads
// the streamed usage by hand with the same rule, for speed. A record file's usage (record_line) is
// read more leniently on purpose, keys in any letter case and a later duplicate over an earlier
// one, because those files are also written by hand and by other versions, and a saved conversation
// should load; an answer that breaks the service's own shape is better reported.
bool decodeUsage(const nlohmann::json& object, Usage& out);

}  // namespace nusk
