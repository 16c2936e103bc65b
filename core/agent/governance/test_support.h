// Test helpers of the governance tests: message builders and a provider that answers each
// request from a queue of replies (texts or errors) and keeps the requests it saw.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/provider/model_provider.h"

// g++ 12 reports a false "may be used uninitialized" for moves of a StreamItem at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tevra::agent::governance::govtest {

namespace pb = provider::block;

inline provider::Message user(std::string text, provider::MessageOrigin origin = provider::MessageOrigin::kUserInput) {
  provider::Message m;
  m.role = provider::Role::kUser;
  m.origin = origin;
  m.content.push_back(pb::Text{std::move(text)});
  return m;
}
inline provider::Message assistant(std::string text) {
  provider::Message m;
  m.role = provider::Role::kAssistant;
  m.content.push_back(pb::Text{std::move(text)});
  return m;
}
inline provider::Message call(std::string id, std::string name, nlohmann::json input = nlohmann::json::object()) {
  provider::Message m;
  m.role = provider::Role::kAssistant;
  m.content.push_back(pb::ToolUse{std::move(id), std::move(name), std::move(input)});
  return m;
}
inline provider::Message result(std::string id, std::string text) {
  provider::Message m;
  m.role = provider::Role::kUser;
  m.content.push_back(pb::ToolResult{std::move(id), std::move(text), false});
  return m;
}
inline std::string text_of(const provider::Message& m) {
  std::string s;
  for (const auto& b : m.content) {
    if (auto* t = std::get_if<pb::Text>(&b)) s += t->text;
  }
  return s;
}

// Answers requests in order; a reply starting with "!error" fails the send. Requests whose
// system text contains `judge_marker` take judge replies, the others compaction replies, so
// the two concurrent round-trips of a turn preparation never race for one queue.
class QueueProvider final : public provider::ModelProvider {
 public:
  mutable std::deque<std::string> judge_replies;
  mutable std::deque<std::string> compaction_replies;
  mutable std::vector<provider::ProviderRequest> seen;

  std::expected<std::unique_ptr<provider::ResponseStream>, provider::AgentError> send_streaming(
      provider::ProviderRequest request, provider::SendOptions, const async::CancelToken&) const override {
    std::lock_guard lock(mu_);
    const bool judge = request.system_text && request.system_text->find("会话目标边界判官") != std::string::npos;
    seen.push_back(request);
    auto& q = judge ? judge_replies : compaction_replies;
    std::string reply = "!error";
    if (!q.empty()) {
      reply = q.front();
      q.pop_front();
    }
    if (reply.starts_with("!error")) {
      provider::AgentError e;
      e.kind = provider::AgentError::Kind::kTool;
      e.message = "scripted failure";
      return std::unexpected(e);
    }
    struct Stream final : provider::ResponseStream {
      std::deque<provider::StreamItem> q;
      std::optional<provider::StreamItem> next(const async::CancelToken&) override {
        if (q.empty()) return std::nullopt;
        auto x = std::move(q.front());
        q.pop_front();
        return x;
      }
    };
    auto s = std::make_unique<Stream>();
    s->q.push_back(provider::stream_event::TextDelta{reply});
    s->q.push_back(provider::stream_event::Stop{});
    return s;
  }
  std::string_view thinking_label(provider::EffortOverride) const override { return "none"; }
  std::size_t judge_requests() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : seen) n += r.system_text && r.system_text->find("会话目标边界判官") != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace tevra::agent::governance::govtest
