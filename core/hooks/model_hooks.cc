// Hooks answered by another component: an MCP server's tool, or a model asked whether a
// condition holds. Both wait inside that component, so the time limit reaches them as a
// cancellation token that fires at the deadline.

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/hooks/handlers.h"
#include "core/provider/model_provider.h"

namespace tevra::hooks {

// The verdict a prompt hook expects from the model.
struct PromptVerdict {
  // False leads to a block, so a verdict that was never filled in cannot let the event through.
  bool ok = false;
  // Looked at only when `ok` is false, and a blank one is replaced by a fixed text.
  std::optional<std::string> reason;
};

}  // namespace tevra::hooks

namespace tevra::json {
template <>
struct Describe<hooks::PromptVerdict> {
  using T = hooks::PromptVerdict;
  static constexpr std::string_view name = "PromptVerdict";
  // The order of the fields counts: a reply in the form of an array is read by position, so
  // [false,"positional"] gives ok = false and reason = "positional".
  static inline const auto fields = std::tuple{field("ok", &T::ok), field("reason", &T::reason, omit_if_none)};
};
}  // namespace tevra::json

namespace tevra::hooks::detail {
namespace {

// The prompt hook test compares the request with its own copy of this text, so a change here has
// to be made there too.
constexpr std::string_view kPromptSystemText =
    "You are evaluating a hook.\n"
    "\n"
    "Your response must be a JSON object matching one of the following schemas:\n"
    "1. If the condition is met, return: {\"ok\": true}\n"
    "2. If the condition is not met, return: {\"ok\": false, \"reason\": \"Reason for why it is not met\"}";

// The first `count` characters (not bytes) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // `i` counts bytes and `n` characters. Each step moves `i` by the byte length of the character
  // it stands on, so the cut falls between characters: for "éa" and a count of 1, `i` goes from 0
  // to 2 and both bytes of the é are kept. Text shorter than `count` comes back whole.
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    i += static_cast<std::size_t>(base::utf8_decode_at(text, i).length);
  }
  return std::string(text.substr(0, i));
}

}  // namespace

HookOutcome run_mcp_tool_hook(const HookRunner& runner, const hook_config::McpToolHook& hook,
                              const HookInvocation& common, const HookEvent& event, Limit limit,
                              const async::CancelToken& cancel) {
  if (!runner.mcp_manager) {
    return outcome::Error{
        "mcp_tool hook: no MCP manager available (server=" + hook.server + ", tool=" + hook.tool + ")", -1};
  }
  auto arguments = hook_input_to_value(common, event);
  if (!arguments) return outcome::Error{"mcp_tool hook: failed to serialize hook input: " + arguments.error(), -1};
  // The call waits on the token made from `cancel` and the limit, while `cancel` itself is kept
  // apart, so that a passed deadline can be told from a cancel by the caller.
  DeadlineToken bounded(cancel, limit);
  auto text = runner.mcp_manager->call_tool_text(hook.server, hook.tool, *arguments, bounded.token());
  // Both checks come before the look at `text`: a tool stopped by the token may answer with an
  // error such as "cancelled", which would otherwise be reported as a failed call. If both
  // happened, the timeout wins.
  if (bounded.expired()) return outcome::Timeout{};
  if (cancel.is_cancelled()) return cancelled_error();
  if (!text) {
    return outcome::Error{"mcp_tool hook: call_tool " + hook.server + "/" + hook.tool + " failed: " + text.error(), -1};
  }
  // An answer that reads as a hook output decides the outcome. Any other text is no failure:
  // "looks fine " allows the event and becomes the system message with its trailing space.
  std::string ignored;
  if (auto got = outcome_from_answer(*text, ignored)) return std::move(*got);
  HookOutput output;
  output.system_message = std::move(*text);
  return outcome::Allow{std::move(output)};
}

// Sends a single user message, gathers the streamed text and reads it as a verdict. Error code -1
// means that no usable reply was obtained, code 1 that a reply came but did not fit the schema.
HookOutcome run_prompt_hook(const HookRunner& runner, const hook_config::PromptHook& hook, const std::string& input,
                            Limit limit, const async::CancelToken& cancel) {
  if (!runner.provider) return outcome::Error{"prompt hook: no provider available", -1};
  // The hook's own model goes before the runner's.
  std::optional<std::string> model = hook.model ? hook.model : runner.hook_model;
  if (!model) return outcome::Error{"prompt hook: no model available (no hook model and no default)", -1};

  std::string user_text;
  // Every `$ARGUMENTS` is replaced, so a prompt with two of them carries the input twice. A prompt
  // with none gets the input on a new line at its end, so the model sees it either way.
  if (hook.prompt.find("$ARGUMENTS") != std::string::npos) {
    user_text = base::replace_all(hook.prompt, "$ARGUMENTS", input);
  } else {
    user_text = hook.prompt + "\n" + input;
  }
  provider::ProviderRequest request;
  request.model = *model;
  request.system_text = std::string(kPromptSystemText);
  provider::Message message;
  message.role = provider::Role::kUser;
  message.content.push_back(provider::block::Text{std::move(user_text)});
  request.messages.push_back(std::move(message));
  request.max_tokens = 1024;
  // A yes-or-no verdict needs no reasoning, and thinking would eat the small output budget.
  request.reasoning_effort = provider::EffortOverride::kOff;

  // Declared before the stream, so that on an early return the stream is destroyed first and the
  // timer after it.
  DeadlineToken bounded(cancel, limit);
  const async::CancelToken& token = bounded.token();
  // Asked after each call that can wait and before its result is used, because a stop may show up
  // as a provider error or as an early end of the stream.
  auto interrupted = [&]() -> std::optional<HookOutcome> {
    if (bounded.expired()) return HookOutcome{outcome::Timeout{}};
    if (cancel.is_cancelled()) return HookOutcome{cancelled_error()};
    return std::nullopt;
  };
  auto stream = runner.provider->send(std::move(request), token);
  if (auto why = interrupted()) return *why;
  if (!stream) return outcome::Error{"prompt hook: provider error: " + stream.error().to_string(), -1};
  std::string reply;
  while (true) {
    // Two layers: an empty item is the end of the stream, while an item holding an error is a
    // failure and drops the text gathered so far. Events other than text and stop are passed over.
    std::optional<provider::StreamItem> item = (*stream)->next(token);
    if (auto why = interrupted()) return *why;
    if (!item) break;
    if (!*item) return outcome::Error{"prompt hook: provider error: " + item->error().to_string(), -1};
    if (const auto* delta = std::get_if<provider::stream_event::TextDelta>(&**item)) {
      reply += delta->text;
    } else if (std::holds_alternative<provider::stream_event::Stop>(**item)) {
      break;
    }
  }
  stream->reset();  // closes the connection before the deadline timer is joined

  const std::string trimmed(base::trim_ws(reply));
  auto verdict = json::read_json_text<PromptVerdict>(trimmed);
  if (!verdict) {
    return outcome::Error{"prompt hook: response did not match {ok, reason?} schema (" + verdict.error().to_string() +
                              "); got: " + first_chars(trimmed, 200),
                          1};
  }
  if (verdict->ok) return outcome::Allow{};
  // Trimming serves only to find a blank reason; the reason itself is passed on with its spaces.
  if (verdict->reason && !base::trim_ws(*verdict->reason).empty()) return outcome::Block{*verdict->reason};
  return outcome::Block{"prompt hook condition not met"};
}

}  // namespace tevra::hooks::detail
