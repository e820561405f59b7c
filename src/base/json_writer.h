// A compact JSON writer with the program's writing rules: keys in the order written (sorted for
// generic objects), <, >, &, U+2028 and U+2029 escaped, \ufffd for every invalid UTF-8 byte,
// floats in the shortest ECMAScript form (1e-7, 1e+21).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nusk {

// Appends `s` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);
// The same without the quotes. A string written in pieces gives the same bytes as written whole
// when no piece ends inside a valid UTF-8 character.
void appendJsonStringContent(std::string& out, std::string_view s);
// How many bytes appendJsonStringContent appends for `s`, found without writing them; with
// `plain`, whether `s` is valid UTF-8 without U+2028 or U+2029 (only the escaped bytes change).
std::size_t jsonEscapedSize(std::string_view s, bool* plain = nullptr);
// Writes at `out` what appendJsonStringContent appends for `s`, jsonEscapedSize(s) bytes, and
// returns the end of what it wrote. `knownPlain`: the caller found `s` plain already (a count of
// the same bytes said so), and it is not checked again.
char* writeJsonStringContent(char* out, std::string_view s, bool knownPlain = false);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view s);
  void integer(std::int64_t n);
  void number(double v);
  void boolean(bool b);
  void null();
  // A generic value: object keys in ascending byte order at every level, every number as a float.
  void value(const nlohmann::json& v);

 private:
  void separate();

  std::string& out_;
  std::vector<bool> hasItems_;  // one entry per open object or array
  bool afterKey_ = false;
};

}  // namespace nusk
