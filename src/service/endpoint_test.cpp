#include "service/endpoint.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(WithoutKey, EveryOccurrenceOfAKeyOfEightBytesOrMoreIsMasked) {
  EXPECT_EQ(withoutKey("HTTP 400: {\"headers\":\"Bearer sk-or-12\",\"again\":\"sk-or-12sk-or-12\"}", "sk-or-12"),
            "HTTP 400: {\"headers\":\"Bearer [key]\",\"again\":\"[key][key]\"}");
  EXPECT_EQ(withoutKey("nothing here", "sk-or-12"), "nothing here");
  // A shorter key cannot be a real one; masking it would garble the text.
  EXPECT_EQ(withoutKey("HTTP 401: bad key x in the request", "x"), "HTTP 401: bad key x in the request");
  EXPECT_EQ(withoutKey("HTTP 401: sk-or-1", "sk-or-1"), "HTTP 401: sk-or-1");
}

TEST(Endpoint, PlainHttpOnlyToLoopback) {
  const struct {
    std::string_view base;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:8080", false},
      {"http://127.0.0.1", false},
      {"http://[::1]:8080/x", false},
      {"http://localhost:3000", false},
      {"HTTP://LocalHost", false},
      {"http://user:pw@localhost:3000", false},
      {"https://gateway.example", false},
      {"HTTPS://gateway.example", false},
      {"http://gateway.example", true},
      {"http://gateway.example:80/api", true},
      {"Http://10.0.0.1:8080", true},
      {"http://127.0.0.2", true},
      {"http://localhost.example.com", true},
      {"http://localhost@gateway.example", true},
      {"http://[::2]:8080", true},
      {"http://", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(sendsKeyUnencrypted(c.base), c.refused);
  }
}

TEST(Endpoint, UserInfoIsNeverShown) {
  const struct {
    std::string_view url;
    std::string_view shown;
  } cases[] = {
      {"https://user:secret@gateway.example/api/v1/chat/completions",
       "https://***@gateway.example/api/v1/chat/completions"},
      {"https://user@gateway.example", "https://***@gateway.example"},
      {"http://a:b@c@127.0.0.1:8080/x?y=@z", "http://***@127.0.0.1:8080/x?y=@z"},
      {"https://gateway.example/a@b", "https://gateway.example/a@b"},
      {"https://gateway.example", "https://gateway.example"},
      {"no scheme@here", "no scheme@here"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.url), c.shown);
}

}  // namespace
}  // namespace nusk
