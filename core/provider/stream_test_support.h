// Helpers for the decoder tests: run a recorded event stream through a decoder and write each
// item as one short line, so a table of cases reads like the stream it checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/http/memory_body.h"
#include "core/provider/exchange.h"
#include "core/provider/model_provider.h"

namespace tevra::provider::testing {

// One server-sent event of the given name carrying one data line.
inline std::string sse_event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

inline std::string describe(const StreamItem& item) {
  if (!item) {
    const AgentError& e = item.error();
    if (e.kind == AgentError::Kind::kProvider)
      return fmt::format("error {}: {}", e.provider->name(), e.provider->to_string());
    return "error: " + e.to_string();
  }
  return std::visit(
      [](const auto& ev) -> std::string {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, stream_event::RequestLogId>) return "logid " + ev.id;
        if constexpr (std::is_same_v<T, stream_event::TextDelta>) return "text " + ev.text;
        if constexpr (std::is_same_v<T, stream_event::ThinkingDelta>) return "thinking " + ev.text;
        if constexpr (std::is_same_v<T, stream_event::BlockComplete>) {
          if (const auto* t = std::get_if<block::Thinking>(&ev.block)) {
            return "complete thinking " + t->thinking +
                   (t->signature ? " sig=" + *t->signature : std::string(" nosig"));
          }
          if (const auto* r = std::get_if<block::RedactedThinking>(&ev.block)) return "complete redacted " + r->data;
          return "complete other";
        }
        if constexpr (std::is_same_v<T, stream_event::ToolUseStart>) return "tool_start " + ev.id + " " + ev.name;
        if constexpr (std::is_same_v<T, stream_event::ToolInputDelta>)
          return "tool_input " + ev.id + " " + ev.partial_json;
        if constexpr (std::is_same_v<T, stream_event::ToolUseEnd>) return "tool_end " + ev.id;
        if constexpr (std::is_same_v<T, stream_event::Usage>) {
          return fmt::format("usage {} {} {} {}", ev.usage.input, ev.usage.output, ev.usage.cache_creation,
                             ev.usage.cache_read);
        }
        if constexpr (std::is_same_v<T, stream_event::Stop>) {
          switch (ev.reason.kind) {
            case ProviderStopReason::Kind::kEndTurn: return "stop end_turn";
            case ProviderStopReason::Kind::kToolUse: return "stop tool_use";
            case ProviderStopReason::Kind::kMaxTokens: return "stop max_tokens";
            case ProviderStopReason::Kind::kOther: return "stop other " + ev.reason.other;
          }
        }
        return "?";
      },
      *item);
}

// All items of a stream, described.
inline std::vector<std::string> drain(ResponseStream& stream) {
  std::vector<std::string> out;
  async::CancelToken cancel;
  while (auto item = stream.next(cancel)) {
    out.push_back(describe(*item));
    if (out.size() > 10000) break;
  }
  return out;
}

// An event source over a recorded body, in pieces of `piece` bytes, optionally ending in a
// transport failure.
inline std::unique_ptr<EventSource> recorded_source(const std::string& body, std::size_t piece,
                                                    std::optional<std::string> failure = std::nullopt) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += piece) pieces.push_back(body.substr(i, piece));
  return std::make_unique<EventSource>(std::make_unique<http::MemoryBody>(std::move(pieces), std::move(failure)),
                                       async::real_clock());
}

}  // namespace tevra::provider::testing
