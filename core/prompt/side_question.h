// Side questions (/btw): one streamed request over a copy of the conversation, with no tools,
// whose answer goes to the front end through its own four events and never enters the history.
// The agent loop starts it on a thread of its own and does not wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/provider/model_provider.h"

namespace tevra::prompt {

extern const std::string_view kSideQuestionReminder;

namespace side_event {
struct Started {
  std::string question;
};
struct Delta {
  std::string text;
};
struct Finished {};
struct Error {
  std::string message;
};
}  // namespace side_event
using SideQuestionEvent = std::variant<side_event::Started, side_event::Delta, side_event::Finished, side_event::Error>;

struct SideQuestionInput {
  std::string question;
  std::vector<provider::Message> conversation;
  std::vector<provider::SystemSegment> segments;
  std::string model;
  std::uint32_t max_tokens = 0;
  provider::EffortOverride effort = provider::EffortOverride::kInherit;
  std::shared_ptr<const provider::ModelProvider> provider;
  // Delivers one event to the front end (the agent maps these onto its Btw* events); false when
  // the front end is gone.
  std::function<bool(SideQuestionEvent)> send;
};

// The request the task sends.
provider::ProviderRequest side_question_request(const SideQuestionInput& in);
void side_question_task(SideQuestionInput in, const async::CancelToken& cancel);

}  // namespace tevra::prompt
