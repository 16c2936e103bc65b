// The handler kinds behind run_hook_handler, and the pieces they share. Internal to the hook
// runner; declared here so that tests can reach the header expansion and the reason phrases.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"
#include "core/hooks/runner.h"

namespace tevra::hooks::detail {

// None: no deadline (no limit, or one too large to be a point in time).
using Limit = std::optional<std::chrono::milliseconds>;

// The handler's limit, else the kind's default.
Limit effective_limit(std::optional<std::uint64_t> limit_ms, std::chrono::milliseconds fallback);

inline outcome::Error cancelled_error() { return outcome::Error{"hook cancelled", -1}; }

// A blank answer allows with an empty output; otherwise the text is read as a HookOutput and
// goes through hook_output_outcome. None when it does not read, with the reader's message.
std::optional<HookOutcome> outcome_from_answer(std::string_view text, std::string& error);

// A token that fires when the caller's does or when the limit runs out, whichever comes first,
// for handlers whose waiting happens inside another component (the model stream, the MCP call).
class DeadlineToken {
 public:
  DeadlineToken(const async::CancelToken& parent, Limit limit);
  ~DeadlineToken();
  DeadlineToken(const DeadlineToken&) = delete;
  DeadlineToken& operator=(const DeadlineToken&) = delete;

  const async::CancelToken& token() const { return token_; }
  // True once the limit (not the caller) fired the token.
  bool expired() const { return expired_.load(); }

 private:
  async::CancelToken token_;
  std::atomic<bool> expired_{false};
  async::JoinThread timer_;
};

// `from_project`: the hook's environment leaves out the variables secrets.env set.
HookOutcome run_command_hook(const HookRunner& runner, const hook_config::CommandHook& hook,
                             const HookInvocation& common, const std::string& input, Limit limit,
                             const async::CancelToken& cancel, bool from_project);

HookOutcome run_http_hook(const hook_config::HttpHook& hook, const std::string& input, Limit limit,
                          const async::CancelToken& cancel);

// References to allowed environment variables expanded, then NUL, CR and LF removed.
std::string expand_header_value(std::string_view value, const std::optional<std::vector<std::string>>& allowed);

// "Internal Server Error" for 500; the empty text for a status without a standard phrase.
std::string_view http_reason_phrase(int status);

HookOutcome run_mcp_tool_hook(const HookRunner& runner, const hook_config::McpToolHook& hook,
                              const HookInvocation& common, const HookEvent& event, Limit limit,
                              const async::CancelToken& cancel);

HookOutcome run_prompt_hook(const HookRunner& runner, const hook_config::PromptHook& hook, const std::string& input,
                            Limit limit, const async::CancelToken& cancel);

}  // namespace tevra::hooks::detail
