#include "shell/image_turns.h"

#include <unistd.h>

#include "attachments/references.h"
#include "service/image_request.h"
#include "session/request_setup.h"
#include "shell/outcomes.h"
#include "shell/request_in_flight.h"
#include "term/images.h"

namespace nusk {

std::string extractImageURL(const MessageContent& content) {
  std::string url;
  PartView(content).visit([&](const PartFields& part) {
    if (part.type == "image_url" && !part.imageURL.empty()) url = part.imageURL;
    return url.empty();
  });
  return url;
}

std::optional<ContentPart> previousImageRef(const Session& session) {
  for (auto it = session.Conversation.Turns.rbegin(); it != session.Conversation.Turns.rend(); ++it) {
    if (it->message.Role != "assistant") continue;
    std::string url = extractImageURL(it->message.Content);
    if (!url.empty()) return ContentPart::image(std::move(url));
  }
  return std::nullopt;
}

void sendImagePrompt(Output& out, const std::string& apiKey, const Settings& settings, Session& session,
                     const std::string& prompt) {
  resolvedPrompt resolved = resolveAttachments(prompt, nullptr, DocumentPolicy::imagePrompt());
  writeNotes(out, resolved);
  if (!isKittyTerminal()) {
    writeError(out, "image models require a Kitty-compatible terminal; set NUSK_FORCE_KITTY=1 to override");
    return;
  }
  std::vector<ContentPart> refs = resolved.parts;
  if (std::optional<ContentPart> previous = previousImageRef(session)) {
    refs.push_back(std::move(*previous));
    writeNote(out, "[using previous image as reference]");
  }

  // Ctrl-C cancels the request and keeps the session, as for a chat request.
  RequestInFlight flight(out);
  const RetryOptions retry = flight.retry(session.Setup.Retries);
  const RequestOptions options = requestOptions(settings, session);
  Result<ImageResult> image = flight.timed(
      [&](CancelToken& cancel) { return generateImage(cancel, apiKey, options, resolved.text, refs, retry); });
  if (flight.finish(image ? nullptr : &image.error()) != RequestInFlight::End::Answered) return;
  displayKittyPNG(out, image->B64JSON, terminalWindowSize(STDOUT_FILENO));
  const std::string mediaType = image->MediaType.empty() ? "image/png" : image->MediaType;
  std::vector<ContentPart> reply{ContentPart::text(std::string(kGeneratedImage)),
                                 ContentPart::image("data:" + mediaType + ";base64," + image->B64JSON)};
  if (image->Usage) session.Derived.Stats.LastDuration = flight.elapsed();
  showStats(out, session, session.recordImageTurn(resolved.text, prompt, reply, image->Usage, session.Setup.Model));
}

}  // namespace nusk
