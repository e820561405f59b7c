// The image request: one prompt and optional reference parts in, the first generated image out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/messages.h"
#include "service/request_options.h"
#include "service/retry.h"
#include "sys/cancel.h"

namespace nusk {

struct ImageResult {
  std::string B64JSON;    // the image as base64 text, exactly as received
  std::string MediaType;  // possibly empty
  std::optional<nusk::Usage> Usage;
};

// {"model":...,"prompt":...,["input_references":[...],]"output_format":"png"}
std::string imageRequestBody(const RequestOptions& options, const std::string& prompt,
                             const std::vector<ContentPart>& refs);

// The body of a 200 answer: one JSON value (anything after it is ignored) with the first image.
Result<ImageResult> decodeImageAnswer(std::string_view body);

// A 200 body that holds one complete JSON value is used even when the connection fails after it.
// Tried again on 429 and 503 as `retry` says.
Result<ImageResult> generateImage(CancelToken& cancel, const std::string& apiKey, const RequestOptions& options,
                                  const std::string& prompt, const std::vector<ContentPart>& refs,
                                  const RetryOptions& retry);

}  // namespace nusk
