/*
 * Turns protocol enums, scopes and events into the fixed words that logs, records and front ends
 * show, and sends events to the front end. It also holds the one compiled copy of the move and
 * destroy code of the two large variants. Sending is layered: agent_event_send hands a refused
 * event back to its caller, and agent_event_forward builds on it for callers that only need a
 * warning.
 */
#include "core/protocol/events.h"

#include <limits>
#include <type_traits>

#include "core/log/log.h"

namespace tevra::protocol {

std::string_view to_string(EffortOverride e) {
  switch (e) {
    case EffortOverride::kLow: return "low";
    case EffortOverride::kMedium: return "medium";
    case EffortOverride::kHigh: return "high";
    case EffortOverride::kInherit: return "inherit";
    case EffortOverride::kOff: return "off";
  }
  // Reached only by a value outside the named enumerators; the switch has no default label, so
  // compilers can warn when a new one lacks a case.
  return "inherit";
}

std::string_view to_string(PermissionClass c) {
  switch (c) {
    case PermissionClass::kRead: return "read";
    case PermissionClass::kWrite: return "write";
    case PermissionClass::kExec: return "exec";
  }
  return "read";
}

// The inverse of to_string for this enum. The match is exact and case-sensitive: "Write", as
// refusal_class_label spells it, gives nullopt.
std::optional<PermissionClass> permission_class_from_string(std::string_view s) {
  if (s == "read") return PermissionClass::kRead;
  if (s == "write") return PermissionClass::kWrite;
  if (s == "exec") return PermissionClass::kExec;
  return std::nullopt;
}

// For tool "bash", label "Exec", agent id "a1" and no reason, the line reads "pavix: tool 'bash'
// of background agent a1 (Exec) requires permission; non-interactive mode cannot prompt. Pass
// --yolo or run in TUI mode." and a newline. A reason would follow "permission" after a colon.
std::string plain_refusal_line(std::string_view tool_name, std::string_view class_label,
                               const std::optional<RequestingAgent>& agent, const std::optional<std::string>& reason,
                               bool yolo_refuses) {
  std::string out = "pavix: tool '";
  out.append(tool_name).append("' ");
  // The id, not the label: it is ours and safe to print, the label is the model's text.
  if (agent) out.append("of background agent ").append(agent->id).append(" ");
  out.append("(").append(class_label).append(") requires permission");
  if (reason) out.append(": ").append(*reason);
  // Advising --yolo would be no help where it refuses the call as well, so this hint names the
  // other ways.
  if (yolo_refuses) {
    out.append(
        "; non-interactive mode cannot prompt, and --yolo refuses it too. Run in TUI mode to approve it, or allow it "
        "as the host of an --sse run.\n");
  } else {
    out.append("; non-interactive mode cannot prompt. Pass --yolo or run in TUI mode.\n");
  }
  return out;
}

std::string_view refusal_class_label(PermissionClass c) {
  switch (c) {
    case PermissionClass::kWrite: return "Write";
    case PermissionClass::kExec: return "Exec";
    // A read-class tool that asks (an outside or sensitive read, a fetch of a local address) is
    // named as what it is.
    case PermissionClass::kRead: return "Read";
  }
  return "Read";
}

std::string_view allow_scope_kind(const AllowScope& s) {
  // Indexed by the variant's position, so the names must keep the order of AllowScope's
  // alternatives, and a new alternative needs its name at the same place.
  static constexpr std::string_view kNames[] = {
      "class",      "write_path_prefix", "read_path_prefix",   "bash_command_prefix",
      "bash_rules", "web_fetch_host",    "web_search_session", "accept_edits_session",
      "tool"};
  return kNames[s.index()];
}

std::string_view permission_scope_label(PermissionScope scope) {
  switch (scope) {
    case PermissionScope::kProjectShared: return "project";
    case PermissionScope::kProjectLocal: return "local";
    case PermissionScope::kUserGlobal: return "user";
    case PermissionScope::kSession: return "session";
  }
  return "project";
}

// The variants' own members, compiled here once for every file that moves or drops an event or a
// command.
static_assert(std::is_nothrow_move_constructible_v<AgentEvent::variant>);
static_assert(std::is_nothrow_move_assignable_v<AgentEvent::variant>);
AgentEvent::AgentEvent() = default;
// The noexcept holds only if the variant's own move cannot throw. The asserts make a payload with
// a throwing move fail the build instead of ending the program at run time.
AgentEvent::AgentEvent(AgentEvent&& other) noexcept = default;
AgentEvent& AgentEvent::operator=(AgentEvent&& other) noexcept = default;
AgentEvent::~AgentEvent() = default;

static_assert(std::is_nothrow_move_constructible_v<AgentCommand::variant>);
static_assert(std::is_nothrow_move_assignable_v<AgentCommand::variant>);
// A default-made command holds the first alternative, an empty Prompt, and not a Noop.
AgentCommand::AgentCommand() = default;
AgentCommand::AgentCommand(AgentCommand&& other) noexcept = default;
AgentCommand& AgentCommand::operator=(AgentCommand&& other) noexcept = default;
AgentCommand::~AgentCommand() = default;

std::string_view agent_event_kind(const AgentEvent& event) {
  // The kind is a static constant of the payload type, so the returned view stays valid after the
  // event is gone.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kKind; }, event);
}

std::expected<void, AgentEvent> agent_event_send(const EventSender& events, AgentEvent event) {
  auto sent = events.send(std::move(event));
  // Moves the undelivered event out of the channel's error, so a caller can still use its payload
  // or responder.
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

// On failure the returned event dies with the local result, and a responder it carries goes with
// it.
bool agent_event_forward(const EventSender& events, AgentEvent event, std::string_view what, std::string_view target) {
  auto sent = agent_event_send(events, std::move(event));
  if (sent) return true;
  TEVRA_WARN(target, "failed to forward " + std::string(what));
  return false;
}

std::uint64_t context_used_tokens(const ContextReport& report) {
  std::uint64_t used = 0;
  for (const ContextGroup& g : report.groups) {
    // Compares with the room left before adding, since the sum itself could wrap. With used at 5
    // below the maximum, a group of 10 exceeds the room and the total stays at the maximum from
    // then on.
    used = g.tokens > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max()
                                                                       : used + g.tokens;
  }
  return used;
}

// Label "bash", 120 tokens and detail "cut" give "bash: 120 tokens (cut)". The item's bytes, layer
// and size policy are left out.
std::string context_item_text(const ContextItem& item) {
  std::string text = item.label + ": " + std::to_string(item.tokens) + " tokens";
  if (item.detail) text += " (" + *item.detail + ")";
  return text;
}

}  // namespace tevra::protocol
