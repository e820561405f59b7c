#include "service/ca_trust.h"

#include <array>
#include <cstdlib>

#include "sys/io.h"

namespace nusk {

CaTrust caTrustFromEnvironment(const EnvLookup& lookup) {
  struct Candidate {
    const char* variable;
    CaTrust::Kind kind;
  };
  static constexpr std::array<Candidate, 4> kInOrder{{
      {"NUSK_CA_BUNDLE", CaTrust::Kind::ExtraFile},
      {"CURL_CA_BUNDLE", CaTrust::Kind::ReplacingFile},
      {"SSL_CERT_FILE", CaTrust::Kind::ReplacingFile},
      {"SSL_CERT_DIR", CaTrust::Kind::ReplacingDirectory},
  }};
  for (const Candidate& c : kInOrder) {
    const char* value = lookup(c.variable);
    if (value && *value) return CaTrust{c.kind, c.variable, value};
  }
  return CaTrust{};
}

CaTrust caTrustFromEnvironment() {
  return caTrustFromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

Status checkCaTrust(const CaTrust& trust) {
  if (trust.kind == CaTrust::Kind::System) return ok();
  const std::string prefix = trust.variable + ": " + trust.path + ": ";
  Result<bool> directory = isDirectory(trust.path);
  if (!directory) return Error::failed(prefix + directory.error().message);
  const bool wantDirectory = trust.kind == CaTrust::Kind::ReplacingDirectory;
  if (*directory && !wantDirectory) return Error::failed(prefix + "is a directory");
  if (!*directory && wantDirectory) return Error::failed(prefix + "not a directory");
  return ok();
}

}  // namespace nusk
