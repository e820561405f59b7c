// Which certificate authorities the HTTP client trusts, from the environment. The first of these
// variables that is set and not empty decides:
//   NUSK_CA_BUNDLE  a file of PEM certificates trusted in addition to the system's
//   CURL_CA_BUNDLE  a file of PEM certificates trusted instead of the system's
//   SSL_CERT_FILE   the same
//   SSL_CERT_DIR    a hashed directory of certificates trusted instead of the system's
// None set: the system's certificates alone. Verification is always on.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace nusk {

struct CaTrust {
  enum class Kind { System, ExtraFile, ReplacingFile, ReplacingDirectory };
  Kind kind = Kind::System;
  std::string variable;  // the variable that chose it; empty for System
  std::string path;
};

using EnvLookup = std::function<const char*(const char*)>;

// The choice the environment makes; `lookup` stands for getenv.
CaTrust caTrustFromEnvironment(const EnvLookup& lookup);
CaTrust caTrustFromEnvironment();

// Refuses a chosen file or directory that is not there or is the wrong kind, with one line naming
// the variable: "SSL_CERT_FILE: /etc/x.pem: no such file or directory", "... : is a directory",
// "SSL_CERT_DIR: /etc/x: not a directory".
Status checkCaTrust(const CaTrust& trust);

}  // namespace nusk
