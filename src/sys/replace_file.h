// Replacing a file's content without ever leaving it half written.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nusk {

// Writes `bytes` to a new file beside `path` and renames it over `path`, so a reader sees either
// the old content whole or the new content whole, and a failure leaves the old file as it was.
// The new file gets the permissions `mode` (0644 unless given) less the umask; the directory must
// exist. Errors name `path` ("open DIR/x.txt: no such file or directory"), never the temporary name.
Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace nusk
