// The cost of a cancelled reply, which the service bills although the reply was cut off: asked for
// in the background, by the generation's id, and counted once it comes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/budget.h"

namespace nusk {

class Session;

class LateCosts {
 public:
  LateCosts();

  // Asks for the cost of generation `id` on a thread of its own, again while the service answers
  // 404 (it has not counted it yet), for at most 30 s; a failure gives up quietly. Nothing waits
  // for it: a run that ends first never learns the cost.
  // `conversation` is the cache id (Conversation::SessionId) of the conversation the reply was of.
  void watch(const std::string& apiKey, const std::string& id, const Budget::Admission& admission,
             const std::string& conversation);

  // Counts what came since the last call: the cost and tokens in the session's statistics, the
  // cost in place of the reservation in the spending limits, and, when the reply was of the
  // conversation in progress, in that conversation's late total. True when anything came.
  bool collect(Session& session);

 private:
  struct Mailbox;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace nusk
