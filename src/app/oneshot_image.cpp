#include "app/oneshot_image.h"

#include <unistd.h>

#include "attachments/references.h"
#include "service/image_request.h"
#include "sys/io.h"
#include "term/images.h"
#include "term/output.h"

namespace nusk {

int runOneshotImage(const std::string& apiKey, const RequestOptions& options, const std::string& prompt,
                    const std::string& imageOutput, int retries, ReplyOutput::Kind output) {
  const bool json = output == ReplyOutput::Kind::Json;
  Output out(STDOUT_FILENO);
  resolvedPrompt resolved = resolveAttachments(prompt, oneshotStdinReader(), DocumentPolicy::imagePrompt());
  if (!json) writeNotes(out, resolved);
  out.flush();
  auto failed = [&](const Error& error) {
    if (json) {
      out.writeUntrusted(failureJson(error, {}, resolved.notes));
    } else {
      printError(error.message);
      printHint(error.hint);
    }
    return 1;
  };
  // Found out before the picture is paid for, with the words the save would use.
  Status writable = checkWritablePath(imageOutput);
  if (!writable) return failed(writable.error());
  CancelToken never;
  RetryOptions retry{retries, [](const std::string& notice) { printNote(notice); }};
  Result<ImageResult> image = generateImage(never, apiKey, options, resolved.text, resolved.parts, retry);
  if (!image) return failed(image.error());
  Status saved = saveImageFile(image->B64JSON, imageOutput);
  if (!saved) return failed(saved.error());
  if (json) {
    out.writeUntrusted(savedImageJson(imageOutput, image->Usage, resolved.notes));
    return 0;
  }
  out.writeUntrusted("saved " + imageOutput + "\n");
  return 0;
}

}  // namespace nusk
