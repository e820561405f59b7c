#include "app/oneshot_image.h"

#include <unistd.h>

#include "attachments/references.h"
#include "service/image_request.h"
#include "sys/io.h"
#include "term/images.h"
#include "term/output.h"

namespace nusk {

int runOneshotImage(const std::string& apiKey, const std::string& model, const std::string& prompt,
                    const std::string& imageOutput, int retries) {
  Output out(STDOUT_FILENO);
  resolvedPrompt resolved = resolveAttachments(prompt, oneshotStdinReader());
  writeNotes(out, resolved);
  out.flush();
  // Found out before the picture is paid for, with the words the save would use.
  Status writable = checkWritablePath(imageOutput);
  if (!writable) {
    printError(writable.error().message);
    return 1;
  }
  CancelToken never;
  RetryOptions retry{retries, [](const std::string& notice) { printNote(notice); }};
  Result<ImageResult> image = generateImage(never, apiKey, model, resolved.text, resolved.parts, retry);
  if (!image) {
    printError(image.error().message);
    return 1;
  }
  Status saved = saveImageFile(image->B64JSON, imageOutput);
  if (!saved) {
    printError(saved.error().message);
    return 1;
  }
  out.writeUntrusted("saved " + imageOutput + "\n");
  return 0;
}

}  // namespace nusk
