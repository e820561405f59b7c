#include "service/error_hints.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AnswerHint, AvailabilityCodesSayWhatHappenedAndWhatToTry) {
  const struct {
    std::string_view body;
    std::string_view hint;
  } cases[] = {
      {R"({"error":{"code":404,"message":"x","availability":{"code":"privacy_restricted",)"
       R"("fallback_models":["a/one","b/two"]}}})",
       "no endpoint of this model keeps to zero data retention, which nusk always asks for; try: a/one, b/two"},
      {R"({"error":{"availability":{"code":"model_not_found"}}})", "the service has no model by this name"},
      {R"({"error":{"availability":{"code":"no_endpoints","fallback_models":[]}}})",
       "no provider serves this model now"},
      {R"({"error":{"availability":{"code":"capacity_exhausted","fallback_models":["c/three"]}}})",
       "every provider of this model is at capacity now; try: c/three"},
      {R"({"error":{"availability":{"code":"region_restricted"}}})",
       "this model is not offered in the region the request comes from"},
      // The code may stand in "error" itself, and so may the models to try.
      {R"({"error":{"code":"free_variant_ended","fallback_models":["d/four",7,"e/five"]}})",
       "the free variant of this model has ended; the model without \":free\" is paid; try: d/four, e/five"},
      // An availability code nusk has no words for still names the models to try.
      {R"({"error":{"availability":{"code":"something_new","fallback_models":["f/six"]}}})", "try: f/six"},
      {R"({"error":{"code":"something_new","fallback_models":["f/six"]}})", ""},
      {R"({"error":{"code":400,"message":"bad"}})", ""},
      {"not json", ""},
      {std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answerHint(400, c.body, std::nullopt), c.hint) << c.body;
}

TEST(AnswerHint, InvalidUtf8IsReadAsTheOtherReadersReadIt) {
  EXPECT_EQ(
      answerHint(404, "{\"error\":{\"availability\":{\"code\":\"no_endpoints\",\"fallback_models\":[\"a\x9b\"]}}}",
                 std::nullopt),
      "no provider serves this model now; try: a\xef\xbf\xbd");
}

TEST(AnswerHint, StatusesAndLongWaits) {
  const std::string_view body = R"({"error":{"code":401,"message":"No auth credentials found"}})";
  EXPECT_EQ(answerHint(401, body, std::nullopt), "the service refused the key (NUSK_OPENROUTER_API_KEY)");
  EXPECT_EQ(answerHint(402, "{}", std::nullopt), "the account has no credit left");
  EXPECT_EQ(answerHint(429, "", seconds(31)), "the service asks to wait 31s");
  EXPECT_EQ(answerHint(503, "", milliseconds(120400)), "the service asks to wait 120s");
  EXPECT_EQ(answerHint(429, "", seconds(30)), "");  // waited for and retried, not reported
  EXPECT_EQ(answerHint(429, "", std::nullopt), "");
  EXPECT_EQ(answerHint(502, "", seconds(90)), "");
  // An availability code says more than the status does.
  EXPECT_EQ(answerHint(503, R"({"error":{"availability":{"code":"no_endpoints"}}})", seconds(60)),
            "no provider serves this model now");
}

TEST(AnswerHint, AnHtmlPageIsItsTitle) {
  EXPECT_EQ(answerHint(502,
                       "\n<!DOCTYPE html>\n<html><head><TITLE>\n  502 Bad\tGateway &amp; more </TITLE></head>"
                       "<body><h1>502</h1></body></html>",
                       std::nullopt),
            "the service answered with a web page: 502 Bad Gateway & more");
  EXPECT_EQ(answerHint(500, "<html><head><title>Oops</title>", std::nullopt),
            "the service answered with a web page: Oops");
  EXPECT_EQ(answerHint(500, "<html><body>no title</body></html>", std::nullopt), "");
  EXPECT_EQ(answerHint(500, "plain text <title>not a page</title>", std::nullopt), "");
  // The statuses that say what to do say it also for a page.
  EXPECT_EQ(answerHint(401, "<html><title>Unauthorized</title></html>", std::nullopt),
            "the service refused the key (NUSK_OPENROUTER_API_KEY)");
}

TEST(AnswerHint, RecordedAnswers) {
  // The recorded 401 of the real service (tests/e2e/recordings/http401-missing-auth.json).
  EXPECT_EQ(answerHint(401, R"({"error":{"message":"Missing Authentication header","code":401}})", std::nullopt),
            "the service refused the key (NUSK_OPENROUTER_API_KEY)");
}

TEST(StreamErrorHint, TheEventsErrorValue) {
  EXPECT_EQ(streamErrorHint(R"({"code":"capacity_exhausted","message":"busy","fallback_models":["a/b"]})"),
            "every provider of this model is at capacity now; try: a/b");
  EXPECT_EQ(streamErrorHint(R"({"code":400,"message":"Token limit reached"})"), "");
  EXPECT_EQ(streamErrorHint(R"("just a string")"), "");
}

TEST(ListFetchHint, SaysWhyTheAnswerMayBeWrong) {
  EXPECT_EQ(listFetchHint("HTTP 500: down"), "the service's model list could not be fetched: HTTP 500: down");
  EXPECT_EQ(listFetchHint("HTTP 502: <html>\r\n<b>x</b>\n"),
            "the service's model list could not be fetched: HTTP 502: <html> <b>x</b>");
}

}  // namespace
}  // namespace nusk
