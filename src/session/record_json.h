// The JSON text of one record-file line, read over the JSON cursor (base/json_scan.h) into the
// shape its schema (session/record_line.cpp) decodes: the top-level object's members in document
// order with duplicates, and the members of each object value in order too, because a later key
// decodes over an earlier one in any letter case ("role" then "ROLE"); everything deeper is an
// ordinary JSON value. It reads the way the program has always read these lines: bytes that are not
// valid UTF-8 and unpaired surrogate escapes read as U+FFFD inside strings, a UTF-8 byte order mark
// is skipped, a NUL byte between tokens ends the input, and every error names the same byte and uses
// the same words as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nusk {

// A member of the line's top-level object.
struct RecordMember {
  std::string key;
  nlohmann::json value;                                        // when the value is not an object
  std::vector<std::pair<std::string, nlohmann::json>> fields;  // when it is, its members in order
  bool isObject = false;
};

// Reads one line after another, keeping its lists and buffers from line to line.
class RecordJsonReader {
 public:
  // Reads `line`, which must hold exactly one JSON value nested at most kMaxJsonDepth deep
  // (base/json_depth.h). Fails with a short text such as "invalid JSON at byte 7: unexpected
  // end of input; expected ':'" or "nesting too deep".
  Status read(std::string_view line);

  // What the last line read held: an object's members, or another value.
  bool rootIsObject() const { return rootIsObject_; }
  const nlohmann::json& root() const { return *root_; }  // when it is not an object
  std::vector<RecordMember>& members() { return members_; }

 private:
  class Parser;

  enum class Kind { Root, Fields, Value };
  struct Frame {
    Kind kind;
    nlohmann::json* target;  // the container of a Value frame
    std::string pendingKey;
  };

  // What the parser found, in order.
  void clear();
  void key(std::string&& name);
  bool open(bool isObject);  // false when the value would nest too deep
  void close() { frames_.pop_back(); }
  // Puts a value where the next one goes; where it went.
  nlohmann::json* place(nlohmann::json v);
  // The slot that the next value fills, or nullptr when it goes into an array.
  nlohmann::json* slot();

  std::vector<Frame> frames_;
  std::vector<RecordMember> members_;
  // Made only for a value that is not an object (and so not by the constructor: nlohmann's
  // constructor of null is declared not to throw but calls one that may).
  std::optional<nlohmann::json> root_;
  bool rootIsObject_ = false;
  std::string error_;    // the reader's own error (too deep)
  std::string scratch_;  // where strings with escapes are decoded
};

}  // namespace nusk
