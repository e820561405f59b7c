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

// The four counts of a "usage" object.
bool decodeUsage(const nlohmann::json& object, Usage& out);

}  // namespace nusk
