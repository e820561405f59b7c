#include "shell/request_in_flight.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "sys/unique_fd.h"

namespace nusk {
namespace {

// The lines that end a request, in the order the terminal gets them; the spinner turns on
// /dev/null, so that only what goes through `out` is seen.
TEST(RequestInFlight, EndsWithTheOpenLineThenCancelledOrTheError) {
  const Error failure = Error::failed("HTTP 500: boom");
  const struct {
    std::string_view name;
    bool cancelled;
    const Error* error;
    bool replyShown;
    RequestInFlight::End want;
    std::string_view shown;  // after the "\n" that begins every request
  } cases[] = {
      {"answered", false, nullptr, false, RequestInFlight::End::Answered, ""},
      {"answered after a reply", false, nullptr, true, RequestInFlight::End::Answered, "\n"},
      {"failed", false, &failure, false, RequestInFlight::End::Failed, "error: HTTP 500: boom\n"},
      {"failed part-way", false, &failure, true, RequestInFlight::End::Failed, "\nerror: HTTP 500: boom\n"},
      {"cancelled", true, nullptr, false, RequestInFlight::End::Cancelled, "[cancelled]\n"},
      {"cancelled part-way", true, nullptr, true, RequestInFlight::End::Cancelled, "\n[cancelled]\n"},
      // A request cut off by Ctrl-C fails as well: the cancel is what is shown.
      {"cancelled and failed", true, &failure, false, RequestInFlight::End::Cancelled, "[cancelled]\n"},
  };
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null.isOpen());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink;
    {
      Output out(sink, false);
      RequestInFlight flight(out, null.get());
      EXPECT_EQ(sink, "\n");  // flushed before the spinner starts
      const int result = flight.timed([&](CancelToken& cancel) {
        if (c.cancelled) cancel.cancel();
        return 7;
      });
      EXPECT_EQ(result, 7);
      EXPECT_EQ(flight.cancelled(), c.cancelled);
      EXPECT_EQ(flight.finish(c.error, c.replyShown), c.want);
    }
    EXPECT_EQ(sink, "\n" + std::string(c.shown));
  }
}

}  // namespace
}  // namespace nusk
