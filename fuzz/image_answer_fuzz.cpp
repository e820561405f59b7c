// The image answer reader. An answer it reads that is one well-formed JSON object gives the first
// image of "data" as the document model reads it; bytes after the answer's one value change
// nothing; a failure is one of the reader's own texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/image_request.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A string member as the document model reads it; missing or null is empty.
std::string stringOf(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  return it == item.end() || it->is_null() ? std::string() : it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const nusk::Result<nusk::ImageResult> read = nusk::decodeImageAnswer(body);
  if (!read) {
    const std::string& message = read.error().message;
    if (message != "no images returned" && message.rfind("decoding the answer: ", 0) != 0) {
      fail("an error text the reader does not promise");
    }
    return 0;
  }

  const nlohmann::json whole = nlohmann::json::parse(body, nullptr, false);
  if (whole.is_object()) {
    const nlohmann::json& first = whole.at("data").at(0);
    const std::string expected = stringOf(first, "b64_json");
    const std::string media = stringOf(first, "media_type");
    if (read->B64JSON != expected || read->MediaType != media) fail("an image other than the first of \"data\"");
    if (read->Usage.has_value() != (whole.contains("usage") && !whole["usage"].is_null())) fail("usage found or lost");

    const nusk::Result<nusk::ImageResult> followed =
        nusk::decodeImageAnswer(body + "\n{\"data\":[{\"b64_json\":\"QQ==\"}]} x");
    if (!followed || followed->B64JSON != read->B64JSON || followed->MediaType != read->MediaType) {
      fail("bytes after the answer changed what it reads as");
    }
  }
  return 0;
}
