// The model-list reader and the rows made of it. A list that decodes is written back by the cache's
// encoder and reads as the same rows, one row a line; the catalogue rows made of it are sorted, each
// identifier once and found by lookup, identifiers control-free UTF-8 (no C0, DEL or C1), and every price read is a
// number a price can be.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "model_cache/service_models.h"
#include "models/model_list.h"
#include "service/model_lists.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A price read from `text` is none, or a finite number that is not negative and that agrees with
// the C library's reading of the same decimal (scaled to a million tokens) to about one rounding.
void checkPrice(const std::string& text) {
  const std::optional<double> read = nusk::pricePerMillion(text);
  if (!read) return;
  if (!std::isfinite(*read) || *read < 0) fail("a price that is not a price");
  char* end = nullptr;
  const double reference = std::strtod(text.c_str(), &end) * 1e6;
  if (end != text.c_str() + text.size()) fail("a price the C library does not read as a number");
  if (*read == 0) {
    if (std::fabs(reference) > 1e-300) fail("a price read as zero that is not near zero");
  } else if (std::fabs(reference) > 1e-300 && std::fabs(reference) < 1e300 &&
             std::fabs(*read - reference) > 4e-16 * std::fabs(reference)) {
    fail("a price read otherwise than the C library reads it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  nusk::Result<std::vector<nusk::ListedModel>> rows = nusk::decodeModelList(body);
  if (!rows) {
    const std::string& message = rows.error().message;
    if (message != "decoding the model list: invalid JSON" &&
        message != "decoding the model list: unexpected JSON shape") {
      fail("an error text the reader does not promise");
    }
    return 0;
  }

  const std::string encoded = nusk::encodeModelList(*rows);
  nusk::Result<std::vector<nusk::ListedModel>> again = nusk::decodeModelList(encoded);
  if (!again || *again != *rows) fail("the encoded list reads as other rows");
  // The completion script picks identifiers out line by line: the first line opens the list, and
  // each row is one line that starts with its identifier.
  std::size_t lines = 0;
  for (std::size_t at = encoded.find('\n'); at != std::string::npos; at = encoded.find('\n', at + 1)) {
    ++lines;
    if (encoded.compare(at + 1, 7, "{\"id\":\"") != 0) fail("a row line that does not start with its identifier");
  }
  if (lines != rows->size()) fail("a row that is not one line");

  nusk::ModelLists lists;
  lists.Text = *rows;
  std::set<std::string> image;
  for (std::size_t i = 1; i < rows->size(); i += 2) {
    lists.Image.push_back((*rows)[i]);
    image.insert((*rows)[i].ID);
  }
  const nusk::ModelList list(nusk::listedRows(lists));
  std::string_view previous;
  for (const nusk::ModelInfo& row : list.rows()) {
    if (row.ID.empty() || !nusk::isControlFreeUtf8(row.ID)) {
      fail("a listed identifier that is empty, holds a control character or is not UTF-8");
    }
    if (!previous.empty() && !(previous < row.ID)) fail("rows out of order or an identifier twice");
    previous = row.ID;
    if (list.find(row.ID) != &row) fail("a row that lookup does not find");
    if (hasControlByte(row.Provider)) fail("a provider name with a control byte");
    if ((row.Type == "image") != image.contains(std::string(row.ID))) fail("a row of the wrong type");
  }
  for (const nusk::ListedModel& model : *rows) {
    const bool usable = !model.ID.empty() && nusk::isControlFreeUtf8(model.ID) &&
                        model.ID.find("\xef\xbf\xbd") == std::string::npos;  // U+FFFD: damaged in the list
    if (usable && !list.find(model.ID)) fail("a usable row left out");
    if (model.PromptPrice) checkPrice(*model.PromptPrice);
    if (model.CompletionPrice) checkPrice(*model.CompletionPrice);
  }
  return 0;
}
