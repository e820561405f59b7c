// The request body of a one-shot prompt whose files are read while it is sent: the JSON that
// chatRequestBody wrote around them, and each file read, escaped or put in base64 in pieces,
// straight into the connection. The bytes are those of the body written whole, Content-Length
// included: a counting pass over each text file finds its length first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "attachments/references.h"
#include "base/result.h"
#include "service/http_client.h"

namespace nusk {

// How many bytes of a file are read at a time, unless a test asks for fewer.
inline constexpr std::size_t kBodyBlockBytes = std::size_t{1} << 20;

// `body` holds the token of each reference once, where its content goes. Fails when a file cannot
// be read or changed since it was looked at; the body fails to send (and is not tried again) when
// a file changed between the counting pass and the send or between two tries. `blockBytes` is a
// seam for the tests, which cut files at every place.
Result<std::shared_ptr<RequestBodySource>> streamedBody(std::string body, std::vector<FileReference> references,
                                                        std::size_t blockBytes = kBodyBlockBytes);

}  // namespace nusk
