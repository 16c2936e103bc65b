/*
 * Encodes a hook event, together with the common members of its session, as one flat JSON object.
 * The descriptions at the top fix the member names, their order and which of them may be left out,
 * and a visit of the variant picks the right description at run time. The text encoder writes the
 * common members first and the event's after them; the object form is parsed from that same text,
 * so the two cannot drift apart. A new event needs a struct with a kName, a place in the variant
 * and a description here.
 */
#include "core/hooks/input.h"

#include <type_traits>

#include "core/base/utf8.h"

namespace tevra::json {

// Write-only descriptions of the events: members in their written order.
#define TEVRA_HOOK_EVENT(T, ...)                               \
  template <>                                                  \
  struct Describe<hooks::hook_event::T> {                      \
    using R = hooks::hook_event::T;                            \
    static constexpr std::string_view name = #T;               \
    static inline const auto fields = std::tuple{__VA_ARGS__}; \
  }

// Inside the arguments `R` is the alias that the macro declares in the specialization, here
// hook_event::SessionStart. The order of the arguments is the order in the output, so moving one
// changes the text that hooks receive. An `omit_if_none` member vanishes when empty: without a
// model, only "source" is written.
TEVRA_HOOK_EVENT(SessionStart, field("source", &R::source), field("model", &R::model, omit_if_none));
TEVRA_HOOK_EVENT(SessionEnd, field("reason", &R::reason));
TEVRA_HOOK_EVENT(PreToolUse, field("tool_name", &R::tool_name), field("tool_input", &R::tool_input),
                 field("tool_use_id", &R::tool_use_id));
TEVRA_HOOK_EVENT(PostToolUse, field("tool_name", &R::tool_name), field("tool_input", &R::tool_input),
                 field("tool_response", &R::tool_response), field("tool_use_id", &R::tool_use_id));
TEVRA_HOOK_EVENT(PostToolUseFailure, field("tool_name", &R::tool_name), field("tool_input", &R::tool_input),
                 field("tool_use_id", &R::tool_use_id), field("error", &R::error),
                 field("is_interrupt", &R::is_interrupt));
TEVRA_HOOK_EVENT(Notification, field("message", &R::message), field("title", &R::title, omit_if_none),
                 field("notification_type", &R::notification_type));
TEVRA_HOOK_EVENT(Stop, field("stop_hook_active", &R::stop_hook_active),
                 field("last_assistant_message", &R::last_assistant_message, omit_if_none),
                 field("synthetic_origin", &R::synthetic_origin, omit_if_none));
// `agent_id` and `agent_type` are also names of common members. When the common ones are set, the
// text holds each name twice, with the event's value second.
TEVRA_HOOK_EVENT(SubagentStop, field("stop_hook_active", &R::stop_hook_active), field("agent_id", &R::agent_id),
                 field("agent_transcript_path", &R::agent_transcript_path), field("agent_type", &R::agent_type),
                 field("last_assistant_message", &R::last_assistant_message, omit_if_none),
                 field("synthetic_origin", &R::synthetic_origin, omit_if_none));
TEVRA_HOOK_EVENT(PreCompact, field("trigger", &R::trigger),
                 field("custom_instructions", &R::custom_instructions, omit_if_none));
TEVRA_HOOK_EVENT(PostCompact, field("trigger", &R::trigger), field("compact_summary", &R::compact_summary));
TEVRA_HOOK_EVENT(StopFailure, field("error", &R::error), field("error_details", &R::error_details, omit_if_none),
                 field("last_assistant_message", &R::last_assistant_message, omit_if_none));
TEVRA_HOOK_EVENT(UserPromptSubmit, field("prompt", &R::prompt));
TEVRA_HOOK_EVENT(PermissionDenied, field("tool_name", &R::tool_name), field("tool_input", &R::tool_input),
                 field("tool_use_id", &R::tool_use_id), field("reason", &R::reason));
// Unlike the other events that carry a tool name and input, this one has no tool_use_id.
TEVRA_HOOK_EVENT(PermissionRequest, field("tool_name", &R::tool_name), field("tool_input", &R::tool_input),
                 field("permission_suggestions", &R::permission_suggestions, omit_if_none));
TEVRA_HOOK_EVENT(SubagentStart, field("agent_id", &R::agent_id), field("agent_type", &R::agent_type));
// The members are inherited from TaskFields, yet naming them through `R` works because a derived
// class sees its base's members. TaskCompleted repeats the list since each event type needs a
// description of its own.
TEVRA_HOOK_EVENT(TaskCreated, field("task_id", &R::task_id), field("task_subject", &R::task_subject),
                 field("task_description", &R::task_description, omit_if_none),
                 field("teammate_name", &R::teammate_name, omit_if_none),
                 field("team_name", &R::team_name, omit_if_none));
TEVRA_HOOK_EVENT(TaskCompleted, field("task_id", &R::task_id), field("task_subject", &R::task_subject),
                 field("task_description", &R::task_description, omit_if_none),
                 field("teammate_name", &R::teammate_name, omit_if_none),
                 field("team_name", &R::team_name, omit_if_none));
TEVRA_HOOK_EVENT(InstructionsLoaded, field("file_path", &R::file_path), field("memory_type", &R::memory_type),
                 field("load_reason", &R::load_reason), field("globs", &R::globs, omit_if_none));
TEVRA_HOOK_EVENT(UserPromptExpansion, field("expansion_type", &R::expansion_type),
                 field("command_name", &R::command_name), field("command_args", &R::command_args),
                 field("command_source", &R::command_source), field("prompt", &R::prompt));
// Not an event and not an alternative of HookEvent. It is described so that the elements of
// PostToolBatch's `tool_calls` can be written as objects.
TEVRA_HOOK_EVENT(ToolBatchCall, field("tool_name", &R::tool_name), field("tool_input", &R::tool_input),
                 field("tool_use_id", &R::tool_use_id), field("tool_response", &R::tool_response));
TEVRA_HOOK_EVENT(PostToolBatch, field("tool_calls", &R::tool_calls));
TEVRA_HOOK_EVENT(WorktreeCreate, field("name", &R::name), field("worktree_path", &R::worktree_path));
TEVRA_HOOK_EVENT(WorktreeRemove, field("worktree_path", &R::worktree_path));
TEVRA_HOOK_EVENT(Setup, field("trigger", &R::trigger));
// `final` is a keyword only in certain positions in C++, so it can serve as a member name here.
TEVRA_HOOK_EVENT(MessageDisplay, field("turn_id", &R::turn_id), field("message_id", &R::message_id),
                 field("index", &R::index), field("final", &R::final), field("delta", &R::delta));
TEVRA_HOOK_EVENT(CwdChanged, field("old_cwd", &R::old_cwd), field("new_cwd", &R::new_cwd));
TEVRA_HOOK_EVENT(FileChanged, field("file_path", &R::file_path), field("event", &R::event));
TEVRA_HOOK_EVENT(ConfigChange, field("source", &R::source), field("file_path", &R::file_path, omit_if_none));

#undef TEVRA_HOOK_EVENT

}  // namespace tevra::json

namespace tevra::hooks {
namespace {

// A path as the hook sees it: its bytes, with sequences that are not UTF-8 replaced.
std::string display_text(const std::filesystem::path& p) { return base::utf8_lossy(p.native()); }

}  // namespace

// The variant's own members, compiled here once.
static_assert(std::is_nothrow_move_constructible_v<HookEvent::variant>);
// The move operations below are declared noexcept, so an exception thrown while moving would end
// the process. These checks turn an event member whose move may throw into a compile error.
static_assert(std::is_nothrow_move_assignable_v<HookEvent::variant>);
// Defaulted here and not in the header, which is what keeps the variant's copy, move and
// destruction code in this one object file.
HookEvent::HookEvent() = default;
HookEvent::HookEvent(const HookEvent& other) = default;
HookEvent::HookEvent(HookEvent&& other) noexcept = default;
HookEvent& HookEvent::operator=(const HookEvent& other) = default;
HookEvent& HookEvent::operator=(HookEvent&& other) noexcept = default;
HookEvent::~HookEvent() = default;

// Derives the session's id and folder from the log path alone: "/s/proj/abc.jsonl" gives the id
// "abc" and the folder "/s/proj/abc". Nothing is looked up on disk. `agent_type` stays unset, so a
// caller that wants it written must fill it in.
HookInvocation hook_invocation_new(const std::filesystem::path& session_log, const std::filesystem::path& cwd,
                                   std::optional<std::string> agent_id, bool bypass_permissions, bool plan_mode,
                                   bool accept_edits) {
  HookInvocation inv;
  const std::string stem = session_log.stem().native();
  // The id is written as a JSON string without going through display_text, so a stem that is not
  // valid UTF-8 gives an empty id. The folder below still keeps the original bytes.
  inv.session_id = base::utf8_is_valid(stem) ? stem : std::string();
  const std::filesystem::path parent = session_log.parent_path();
  // A bare file name has an empty parent, and "." takes its place: "a.jsonl" gives "./a".
  inv.session_dir = (parent.empty() ? std::filesystem::path(".") : parent) / session_log.stem();
  inv.transcript_path = session_log;
  inv.cwd = cwd;
  // The order of the tests is the precedence. With all three flags set the mode is
  // "bypassPermissions"; plan mode likewise wins over accepting edits.
  if (bypass_permissions) {
    inv.permission_mode = "bypassPermissions";
  } else if (plan_mode) {
    inv.permission_mode = "plan";
  } else if (accept_edits) {
    inv.permission_mode = "acceptEdits";
  } else {
    inv.permission_mode = "default";
  }
  inv.agent_id = std::move(agent_id);
  return inv;
}

// Every alternative must have a kName, or this visit does not compile. The view refers to a static
// constant, so it stays valid after the event is gone.
std::string_view hook_event_name(const HookEvent& event) {
  return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::kName; }, event);
}

// The pointer leads into `event` itself, so it must not be used after the event is destroyed or
// assigned to. Do not pass a temporary and keep the result.
const std::string* hook_event_tool_name(const HookEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        // Decided at compile time for each alternative by whether it has a member of this name, so
        // a new event with a `tool_name` is picked up without a change here. PostToolBatch gives
        // null, as its names sit inside `tool_calls`.
        if constexpr (requires { e.tool_name; }) {
          return &e.tool_name;
        } else {
          return nullptr;
        }
      },
      event);
}

// Works like hook_event_tool_name, and the pointer has the same lifetime. A null pointer means
// that the event has no input member; a JSON null held by the event still gives a valid pointer.
const nlohmann::json* hook_event_tool_input(const HookEvent& event) {
  return std::visit(
      [](const auto& e) -> const nlohmann::json* {
        if constexpr (requires { e.tool_input; }) {
          return &e.tool_input;
        } else {
          return nullptr;
        }
      },
      event);
}

std::expected<void, std::string> hook_input_to_json(const HookInvocation& common, const HookEvent& event,
                                                    std::string& out) {
  // The writer appends directly to the caller's string, so its old length is kept in order to cut
  // off a half-written record on failure.
  const std::size_t before = out.size();
  json::Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.string(common.session_id);
  w.key("session_dir");
  w.string(display_text(common.session_dir));
  w.key("transcript_path");
  w.string(display_text(common.transcript_path));
  w.key("cwd");
  w.string(display_text(common.cwd));
  if (common.permission_mode) {
    w.key("permission_mode");
    w.string(*common.permission_mode);
  }
  if (common.agent_id) {
    w.key("agent_id");
    w.string(*common.agent_id);
  }
  if (common.agent_type) {
    w.key("agent_type");
    w.string(*common.agent_type);
  }
  // Written after all common members and before those of the event; hook_input_to_value depends on
  // the event's part coming last.
  w.key("hook_event_name");
  w.string(hook_event_name(event));
  std::visit(
      [&](const auto& e) {
        using T = std::remove_cvref_t<decltype(e)>;
        // Adds the event's members to the object that is already open, so they stand beside the
        // common ones and are not nested.
        json::detail::RecordOps<T>::write_fields(w, e);
      },
      event);
  w.end_object();
  // Failure is checked once, after the whole record, so the single cut back to `before` covers an
  // error in any member.
  if (w.failed()) {
    out.resize(before);
    return std::unexpected(*w.failure());
  }
  return {};
}

std::expected<nlohmann::json, std::string> hook_input_to_value(const HookInvocation& common, const HookEvent& event) {
  std::string text;
  auto st = hook_input_to_json(common, event, text);
  if (!st) return std::unexpected(std::move(st.error()));
  // nlohmann keeps the last of a repeated member, so the event's own agent_id wins.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // Parsing was told not to throw, so bad text shows up as a discarded value and has to be tested
  // for before it is returned.
  if (value.is_discarded()) return std::unexpected(std::string("hook input is not valid JSON"));
  return value;
}

}  // namespace tevra::hooks
