#include "session/late_costs.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "service/key_status.h"
#include "session/session.h"
#include "sys/cancel.h"

namespace nusk {

namespace {

// The service counts a generation within seconds; past half a minute it is not coming.
constexpr auto kLateCostLimit = std::chrono::seconds(30);
constexpr auto kLateCostPause = std::chrono::milliseconds(500);
constexpr long kLateCostFetchLimitMs = 5000;

}  // namespace

struct LateCosts::Mailbox {
  struct Arrived {
    GenerationCost cost;
    Budget::Admission admission;
    std::string conversation;
  };
  std::mutex lock;
  std::vector<Arrived> arrived;
};

LateCosts::LateCosts() : mailbox_(std::make_shared<Mailbox>()) {}

void LateCosts::watch(const std::string& apiKey, const std::string& id, const Budget::Admission& admission,
                      const std::string& conversation) {
  std::thread([mailbox = mailbox_, apiKey, id, admission, conversation] {
    const auto deadline = std::chrono::steady_clock::now() + kLateCostLimit;
    CancelToken never;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<std::optional<GenerationCost>> cost = fetchGenerationCost(never, apiKey, id, kLateCostFetchLimitMs);
      if (!cost) return;
      if (*cost) {
        const std::lock_guard<std::mutex> held(mailbox->lock);
        mailbox->arrived.push_back(Mailbox::Arrived{**cost, admission, conversation});
        return;
      }
      std::this_thread::sleep_for(kLateCostPause);
    }
  }).detach();
}

bool LateCosts::collect(Session& session) {
  std::vector<Mailbox::Arrived> arrived;
  {
    const std::lock_guard<std::mutex> held(mailbox_->lock);
    arrived.swap(mailbox_->arrived);
  }
  for (Mailbox::Arrived& late : arrived) {
    const LateTotal one{late.cost.Cost, late.cost.PromptTokens, late.cost.CompletionTokens, 1};
    addLate(session.Derived.Stats, one);
    if (late.conversation == session.Conversation.SessionId) session.Conversation.Late.add(one);
    // A failure to write the ledger leaves the worst case counted there, the safe side.
    (void)session.Spending.settle(late.admission, late.cost.Cost);
  }
  return !arrived.empty();
}

}  // namespace nusk
