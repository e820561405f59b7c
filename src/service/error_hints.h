// What a failed answer tells the user to do, in one line of its own beside the error line: the
// service's availability codes with the models it suggests instead, the statuses of a refused key,
// an empty account and a long wait asked for, and the title of an HTML page. Empty when the answer
// says nothing more than the error line does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

// The hint for an answer with this status and body, and the wait its Retry-After asked for.
// The order: an availability code of the body ("error.availability.code", or a string
// "error.code"), then the status (401, 402; 429 and 503 with a wait over kLongestRetryAfter),
// then the title of a body that is an HTML page.
std::string answerHint(long status, std::string_view body, std::optional<std::chrono::milliseconds> retryAfter);

// The hint for the error value of a stream's error event (its JSON text): its availability code.
std::string streamErrorHint(std::string_view errorJson);

// The hint after "unknown model: ID" when the service's list, which alone could tell, could not
// be fetched: "the service's model list could not be fetched: ERROR", the error on one line.
std::string listFetchHint(std::string_view error);

}  // namespace nusk
