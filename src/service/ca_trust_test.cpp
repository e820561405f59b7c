#include "service/ca_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace nusk {
namespace {

using Kind = CaTrust::Kind;
using Env = std::map<std::string, std::string>;

CaTrust choose(const Env& env) {
  return caTrustFromEnvironment([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(CaTrust, TheFirstVariableSetDecides) {
  struct Case {
    Env env;
    Kind kind;
    std::string variable;
    std::string path;
  };
  const Case cases[] = {
      {{}, Kind::System, "", ""},
      {{{"NUSK_CA_BUNDLE", "/a"}}, Kind::ExtraFile, "NUSK_CA_BUNDLE", "/a"},
      {{{"CURL_CA_BUNDLE", "/b"}}, Kind::ReplacingFile, "CURL_CA_BUNDLE", "/b"},
      {{{"SSL_CERT_FILE", "/c"}}, Kind::ReplacingFile, "SSL_CERT_FILE", "/c"},
      {{{"SSL_CERT_DIR", "/d"}}, Kind::ReplacingDirectory, "SSL_CERT_DIR", "/d"},
      {{{"NUSK_CA_BUNDLE", "/a"}, {"CURL_CA_BUNDLE", "/b"}, {"SSL_CERT_FILE", "/c"}, {"SSL_CERT_DIR", "/d"}},
       Kind::ExtraFile,
       "NUSK_CA_BUNDLE",
       "/a"},
      {{{"CURL_CA_BUNDLE", "/b"}, {"SSL_CERT_FILE", "/c"}, {"SSL_CERT_DIR", "/d"}},
       Kind::ReplacingFile,
       "CURL_CA_BUNDLE",
       "/b"},
      {{{"SSL_CERT_FILE", "/c"}, {"SSL_CERT_DIR", "/d"}}, Kind::ReplacingFile, "SSL_CERT_FILE", "/c"},
      // empty counts as unset
      {{{"NUSK_CA_BUNDLE", ""}, {"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/d"}},
       Kind::ReplacingDirectory,
       "SSL_CERT_DIR",
       "/d"},
      {{{"NUSK_CA_BUNDLE", ""}}, Kind::System, "", ""},
      // unrelated variables change nothing
      {{{"SSL_CERT", "/x"}, {"CA_BUNDLE", "/y"}}, Kind::System, "", ""},
  };
  for (const Case& c : cases) {
    const CaTrust trust = choose(c.env);
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(trust.kind, c.kind) << shown;
    EXPECT_EQ(trust.variable, c.variable) << shown;
    EXPECT_EQ(trust.path, c.path) << shown;
  }
}

TEST(CaTrust, CheckRefusesWhatIsNotThereOrOfTheWrongKind) {
  testing::TempDir dir("nusk-ca-");
  const std::string file = dir.file("ca.pem");
  testing::writeFile(file, "-----BEGIN CERTIFICATE-----\n");
  const std::string folder = dir.path().string();
  const std::string missing = dir.file("missing.pem");
  struct Case {
    CaTrust trust;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{Kind::System, "", ""}, ""},
      {{Kind::ExtraFile, "NUSK_CA_BUNDLE", file}, ""},
      {{Kind::ReplacingFile, "SSL_CERT_FILE", file}, ""},
      {{Kind::ReplacingDirectory, "SSL_CERT_DIR", folder}, ""},
      {{Kind::ExtraFile, "NUSK_CA_BUNDLE", missing}, "NUSK_CA_BUNDLE: " + missing + ": no such file or directory"},
      {{Kind::ReplacingFile, "CURL_CA_BUNDLE", missing}, "CURL_CA_BUNDLE: " + missing + ": no such file or directory"},
      {{Kind::ReplacingDirectory, "SSL_CERT_DIR", missing}, "SSL_CERT_DIR: " + missing + ": no such file or directory"},
      {{Kind::ExtraFile, "NUSK_CA_BUNDLE", folder}, "NUSK_CA_BUNDLE: " + folder + ": is a directory"},
      {{Kind::ReplacingFile, "SSL_CERT_FILE", folder}, "SSL_CERT_FILE: " + folder + ": is a directory"},
      {{Kind::ReplacingDirectory, "SSL_CERT_DIR", file}, "SSL_CERT_DIR: " + file + ": not a directory"},
      {{Kind::ReplacingFile, "SSL_CERT_FILE", file + "/x"}, "SSL_CERT_FILE: " + file + "/x: not a directory"},
  };
  for (const Case& c : cases) {
    Status checked = checkCaTrust(c.trust);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.trust.variable << " " << c.trust.path << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok()) << c.trust.variable << " " << c.trust.path;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace nusk
