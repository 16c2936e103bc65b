/*
 * Turns JSON text into the agent protocol's values: permission decisions, question replies, plan
 * verdicts, rewind picks and steer messages. The text is parsed to a json::Value, a Describe
 * specialization tells the reader how to fill a wire struct from it, and a to_agent overload turns
 * that struct into the protocol type. The functions for a single answer return the value or an
 * error text. read_stdin_line instead takes a whole input line, finds out which message it holds
 * and reports trouble as one more kind of line. Renames of alternative member spellings have to
 * happen between the parse and the read.
 */
#include "cli/headless/messages.h"

#include <array>
#include <tuple>
#include <vector>

#include "core/json/json.h"

namespace tevra::cli::headless {
namespace wire {

// The written forms, described once for the record reader.
enum class PermClass : std::uint8_t { kRead, kWrite, kExec };
// The enumerators stand in the order of the names in Describe<w::Mode>; position is all that links
// the two lists, so change them together.
enum class Mode : std::uint8_t { kCode, kConversation, kBoth };

struct ClassScope {
  PermClass cls = PermClass::kRead;
};
struct WritePrefix {
  std::string prefix;
};
struct ReadPrefix {
  std::string prefix;
};
struct BashPrefix {
  std::string prefix;
};
struct BashRules {
  std::vector<std::string> rules;
};
struct WebHost {
  std::string host;
};
// An empty struct is enough where the tag alone says everything, as here and for the session-wide
// and cancelled forms below.
struct WebSearchSession {};
struct AcceptEditsSession {};
struct ToolScope {
  std::string tool;
};
using Scope = std::variant<ClassScope, WritePrefix, ReadPrefix, BashPrefix, BashRules, WebHost, WebSearchSession,
                           AcceptEditsSession, ToolScope>;

struct Allow {};
struct AllowSession {};
struct AllowScoped {
  Scope scope;
};
struct Deny {};
using Decision = std::variant<Allow, AllowSession, AllowScoped, Deny>;

struct Answer {
  std::string question;
  std::vector<std::string> selected;
  std::optional<std::string> free_text;
};
struct Answered {
  std::vector<Answer> answers;
};
// Shared by Reply and Rewind, so one Describe serves both, although the tag sits under "status" in
// the first and "kind" in the second.
struct Cancelled {};
using Reply = std::variant<Answered, Cancelled>;

struct Selected {
  std::string checkpoint_id;
  Mode mode = Mode::kBoth;
};
using Rewind = std::variant<Selected, Cancelled>;

struct SteerPayload {
  std::string message;
  // Kept as text, not an enum, so an unknown word does not fail the read; to_agent then treats it
  // as a soft steer.
  std::optional<std::string> mode;
};
struct SteerEnvelope {
  SteerPayload steer_decision;
};
// Read first from a line to learn its type. The message structs below do not declare "type", and
// this one declares nothing else, so the dispatch relies on the reader passing over members that a
// record does not name.
struct MsgKind {
  std::string type;
};
struct DecisionMsg {
  std::string request_id;
  Decision decision;
};
struct QuestionMsg {
  std::string request_id;
  Reply reply;
};
struct PlanMsg {
  std::string request_id;
  // Text instead of an enum, so that read_stdin_line can tell an unknown verdict
  // (InvalidPlanDecision) from a message that does not fit the record (Malformed).
  std::string decision;
  std::optional<std::string> feedback;
};
struct RewindMsg {
  std::string request_id;
  Rewind decision;
};

}  // namespace wire
}  // namespace tevra::cli::headless

namespace tevra::json {

namespace w = tevra::cli::headless::wire;

// R lets the field list write &R::member without repeating the struct's name, and the variadic
// part lets that list contain commas. The use supplies the closing semicolon. It has to be used
// inside tevra::json, where Describe is specialized.
#define HEADLESS_RECORD(T, NAME, ...)                          \
  template <>                                                  \
  struct Describe<T> {                                         \
    using R = T;                                               \
    static constexpr std::string_view name = NAME;             \
    static inline const auto fields = std::tuple{__VA_ARGS__}; \
  }
#define HEADLESS_UNIT(T, NAME)                        \
  template <>                                         \
  struct Describe<T> {                                \
    static constexpr std::string_view name = NAME;    \
    static inline const auto fields = std::tuple<>{}; \
  }

template <>
struct Describe<w::PermClass> {
  static constexpr std::string_view name = "PermissionClass";
  static constexpr std::array<std::string_view, 3> names{"read", "write", "exec"};
};
template <>
struct Describe<w::Mode> {
  static constexpr std::string_view name = "RewindMode";
  static constexpr std::array<std::string_view, 3> names{"code", "conversation", "both"};
};

HEADLESS_RECORD(w::ClassScope, "Class", field("class", &R::cls));
HEADLESS_RECORD(w::WritePrefix, "WritePathPrefix", field("prefix", &R::prefix));
HEADLESS_RECORD(w::ReadPrefix, "ReadPathPrefix", field("prefix", &R::prefix));
HEADLESS_RECORD(w::BashPrefix, "BashCommandPrefix", field("prefix", &R::prefix));
HEADLESS_RECORD(w::BashRules, "BashRules", field("rules", &R::rules));
HEADLESS_RECORD(w::WebHost, "WebFetchHost", field("host", &R::host));
HEADLESS_UNIT(w::WebSearchSession, "WebSearchSession");
HEADLESS_UNIT(w::AcceptEditsSession, "AcceptEditsSession");
HEADLESS_RECORD(w::ToolScope, "Tool", field("tool", &R::tool));
template <>
struct Describe<w::Scope> {
  static constexpr std::string_view name = "AllowScope";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "kind";
  // One tag for each alternative of Scope, in the variant's order: index 3 is
  // "bash_command_prefix" and BashPrefix. With internal tagging the tag lies beside the payload's
  // own members, as in {"kind":"bash_rules","rules":["ls"]}. A new alternative needs its tag at
  // the same position.
  static constexpr std::array<std::string_view, 9> tags{
      "class",      "write_path_prefix", "read_path_prefix",   "bash_command_prefix",
      "bash_rules", "web_fetch_host",    "web_search_session", "accept_edits_session",
      "tool"};
};

HEADLESS_UNIT(w::Allow, "Allow");
HEADLESS_UNIT(w::AllowSession, "AllowSession");
HEADLESS_RECORD(w::AllowScoped, "AllowSessionScoped", field("scope", &R::scope));
HEADLESS_UNIT(w::Deny, "Deny");
template <>
struct Describe<w::Decision> {
  static constexpr std::string_view name = "Decision";
  static constexpr Tagging tagging = Tagging::kExternal;
  // Same order as the alternatives of Decision, which to_agent also relies on when it switches on
  // the index. There is no tag_key because external tagging puts the tag outside the payload, not
  // among its members.
  static constexpr std::array<std::string_view, 4> tags{"allow", "allow_session", "allow_session_scoped", "deny"};
};

HEADLESS_RECORD(w::Answer, "UserQuestionAnswer", field("question", &R::question), field("selected", &R::selected),
                field("freeText", &R::free_text, omit_if_none));
HEADLESS_RECORD(w::Answered, "Answered", field("answers", &R::answers));
HEADLESS_UNIT(w::Cancelled, "Cancelled");
template <>
struct Describe<w::Reply> {
  static constexpr std::string_view name = "UserQuestionReply";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "status";
  static constexpr std::array<std::string_view, 2> tags{"answered", "cancelled"};
};

HEADLESS_RECORD(w::Selected, "Selected", field("checkpointId", &R::checkpoint_id), field("mode", &R::mode));
template <>
struct Describe<w::Rewind> {
  static constexpr std::string_view name = "RewindPickerDecision";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> tags{"selected", "cancelled"};
};

HEADLESS_RECORD(w::SteerPayload, "SteerDecisionPayload", field("message", &R::message, defaulted),
                field("mode", &R::mode, omit_if_none));
HEADLESS_RECORD(w::SteerEnvelope, "SteerEnvelope", field("steer_decision", &R::steer_decision));
HEADLESS_RECORD(w::MsgKind, "StdinMsgKind", field("type", &R::type));
HEADLESS_RECORD(w::DecisionMsg, "DecisionMsg", field("request_id", &R::request_id), field("decision", &R::decision));
HEADLESS_RECORD(w::QuestionMsg, "UserQuestionDecisionMsg", field("request_id", &R::request_id),
                field("reply", &R::reply));
HEADLESS_RECORD(w::PlanMsg, "PlanDecisionMsg", field("request_id", &R::request_id), field("decision", &R::decision),
                field("feedback", &R::feedback, omit_if_none));
// The id is spelled "requestId" here but "request_id" in the other messages; read_stdin_line
// renames the second spelling before this record is read.
HEADLESS_RECORD(w::RewindMsg, "RewindPickerDecisionMsg", field("requestId", &R::request_id),
                field("decision", &R::decision));

#undef HEADLESS_RECORD
#undef HEADLESS_UNIT

}  // namespace tevra::json

namespace tevra::cli::headless {

namespace {

using json::Family;

// Given to the parser and the reader alike, so both steps of a conversion work under the same
// setting.
constexpr Family kFamily = Family::kJsonText;

protocol::PermissionClass to_agent(wire::PermClass c) {
  switch (c) {
    case wire::PermClass::kRead: return protocol::PermissionClass::kRead;
    case wire::PermClass::kWrite: return protocol::PermissionClass::kWrite;
    case wire::PermClass::kExec: return protocol::PermissionClass::kExec;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks a case.
  return protocol::PermissionClass::kRead;
}

// The visitor is instantiated once per alternative and needs its explicit return type, since the
// branches build different types. The final else takes whatever has no branch of its own, which is
// AcceptEditsSession, so give a new alternative a branch above it.
protocol::AllowScope to_agent(const wire::Scope& s) {
  return std::visit(
      [](const auto& v) -> protocol::AllowScope {
        using V = std::decay_t<decltype(v)>;
        // The inner call needs the PermClass overload declared earlier: argument-dependent lookup
        // searches the wire namespace, not this one.
        if constexpr (std::is_same_v<V, wire::ClassScope>)
          return protocol::scope::Class{to_agent(v.cls)};
        else if constexpr (std::is_same_v<V, wire::WritePrefix>)
          return protocol::scope::WritePathPrefix{v.prefix};
        else if constexpr (std::is_same_v<V, wire::ReadPrefix>)
          return protocol::scope::ReadPathPrefix{v.prefix};
        else if constexpr (std::is_same_v<V, wire::BashPrefix>)
          return protocol::scope::BashCommandPrefix{v.prefix};
        else if constexpr (std::is_same_v<V, wire::BashRules>)
          return protocol::scope::BashRules{v.rules};
        else if constexpr (std::is_same_v<V, wire::WebHost>)
          return protocol::scope::WebFetchHost{v.host};
        else if constexpr (std::is_same_v<V, wire::WebSearchSession>)
          return protocol::scope::WebSearchSession{};
        else if constexpr (std::is_same_v<V, wire::ToolScope>)
          return protocol::scope::Tool{v.tool};
        else
          return protocol::scope::AcceptEditsSession{};
      },
      s);
}

protocol::Decision to_agent(const wire::Decision& d) {
  switch (d.index()) {
    case 0: return protocol::Decision::allow();
    case 1: return protocol::Decision::allow_session();
    case 2: return protocol::Decision::allow_session_scoped(to_agent(std::get<wire::AllowScoped>(d).scope));
    // Takes index 3, Deny, and also any index without a case, so an alternative that nobody
    // handled is refused instead of allowed.
    default: return protocol::Decision::deny();
  }
}

protocol::UserQuestionReply to_agent(const wire::Reply& r) {
  protocol::UserQuestionReply out;
  if (const auto* a = std::get_if<wire::Answered>(&r)) {
    for (const auto& ans : a->answers) out.answers.push_back({ans.question, ans.selected, ans.free_text});
  } else {
    // The flag is what separates a cancelled reply from an answered one whose list is empty; both
    // leave answers empty.
    out.cancelled = true;
  }
  return out;
}

// An empty optional means that the pick was cancelled; it is not an error.
std::optional<protocol::RewindPick> to_agent(const wire::Rewind& r) {
  const auto* s = std::get_if<wire::Selected>(&r);
  if (!s) return std::nullopt;
  protocol::RewindMode mode = protocol::RewindMode::kBoth;
  if (s->mode == wire::Mode::kCode) mode = protocol::RewindMode::kCode;
  if (s->mode == wire::Mode::kConversation) mode = protocol::RewindMode::kConversation;
  return protocol::RewindPick{s->checkpoint_id, mode};
}

protocol::SteerMessage to_agent(const wire::SteerPayload& p) {
  // Tests that the mode is present before reading it. The match is exact: "interrupt" interrupts,
  // while "Interrupt", another word or no mode gives a soft steer.
  const bool interrupt = p.mode && *p.mode == "interrupt";
  return protocol::SteerMessage{p.message, interrupt ? protocol::SteerMode::kInterrupt : protocol::SteerMode::kSoft};
}

// The second spellings the rewind answer accepts, renamed to the first so that the reader names
// the member (and a member given under both names) by its first name.
void rename_member(json::Value& object, std::string_view from, std::string_view to) {
  if (!object.is_object()) return;
  // Looks at the object's own members, not at nested ones, and does not stop at the first match,
  // so repeated keys are all renamed. A value that is not an object stays as it is, for the reader
  // to judge.
  for (json::Member& m : object.members) {
    if (m.key == from) m.key = std::string(to);
  }
}

template <class T>
std::expected<T, std::string> read_as(const json::Value& v) {
  auto r = json::read_value<T>(v, kFamily);
  if (!r) return std::unexpected(r.error().to_string());
  // Moves the value out of the local result, which saves copying its strings and vectors.
  return std::move(*r);
}

// Parse and read errors come back in the same text form, so callers cannot tell the two apart by
// type. Use it where no member has to be renamed between the steps.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto v = json::parse_json_text(text, kFamily);
  if (!v) return std::unexpected(v.error().to_string());
  return read_as<T>(*v);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. The words are the same
// ones read_stdin_line compares with "type"; keep both in step.
std::string_view answer_type_name(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kPermission: return "permission_decision";
    case AnswerKind::kQuestion: return "user_question_decision";
    case AnswerKind::kPlan: return "plan_decision";
    case AnswerKind::kPlanMode: return "plan_mode_decision";
    case AnswerKind::kRewind: return "rewind_picker_decision";
  }
  return "";
}

std::expected<protocol::Decision, std::string> decision_from_json(std::string_view text) {
  auto d = read_text<wire::Decision>(text);
  if (!d) return std::unexpected(d.error());
  return to_agent(*d);
}

std::expected<protocol::UserQuestionReply, std::string> user_question_reply_from_json(std::string_view text) {
  auto r = read_text<wire::Reply>(text);
  if (!r) return std::unexpected(r.error());
  return to_agent(*r);
}

// The result has two layers: an error means that the text could not be read, while a value holding
// nullopt means that it was read and says cancelled. Test the outer layer first.
std::expected<std::optional<protocol::RewindPick>, std::string> rewind_picker_decision_from_json(
    std::string_view text) {
  auto v = json::parse_json_text(text, kFamily);
  if (!v) return std::unexpected(v.error().to_string());
  rename_member(*v, "checkpoint_id", "checkpointId");
  auto r = read_as<wire::Rewind>(*v);
  if (!r) return std::unexpected(r.error());
  return to_agent(*r);
}

std::expected<protocol::SteerMessage, std::string> steer_decision_payload_from_json(std::string_view text) {
  auto p = read_text<wire::SteerPayload>(text);
  if (!p) return std::unexpected(p.error());
  return to_agent(*p);
}

// Expects the caller to have trimmed the line. A line that is not JSON, has no readable type or
// has an unknown one is Ignored; a known type whose body does not fit is Malformed and carries the
// kind and the error text.
StdinLine read_stdin_line(std::string_view trimmed) {
  auto parsed = json::parse_json_text(trimmed, kFamily);
  if (!parsed) return line::Ignored{};
  // A mutable reference, because the rewind branch renames members in the parsed tree itself.
  json::Value& v = *parsed;

  // Tried before the type, so a line holding both a readable steer_decision and a type counts as a
  // steer. For example, {"steer_decision":{"message":"stop","mode":"interrupt"}} gives a Steer
  // with kInterrupt. If this read fails, the line goes on to the type check.
  if (auto steer = json::read_value<wire::SteerEnvelope>(v, kFamily)) {
    return line::Steer{to_agent(steer->steer_decision)};
  }
  auto kind = json::read_value<wire::MsgKind>(v, kFamily);
  if (!kind) return line::Ignored{};

  if (kind->type == "permission_decision") {
    auto msg = read_as<wire::DecisionMsg>(v);
    if (!msg) return line::Malformed{AnswerKind::kPermission, msg.error()};
    return line::Permission{msg->request_id, to_agent(msg->decision)};
  }
  if (kind->type == "user_question_decision") {
    auto msg = read_as<wire::QuestionMsg>(v);
    if (!msg) return line::Malformed{AnswerKind::kQuestion, msg.error()};
    return line::Question{msg->request_id, to_agent(msg->reply)};
  }
  if (kind->type == "plan_decision" || kind->type == "plan_mode_decision") {
    // Both plan types share one body and one path; which keeps them apart in each result below.
    const AnswerKind which = kind->type == "plan_decision" ? AnswerKind::kPlan : AnswerKind::kPlanMode;
    auto msg = read_as<wire::PlanMsg>(v);
    if (!msg) return line::Malformed{which, msg.error()};
    if (msg->decision == "approve") return line::Plan{which, msg->request_id, protocol::PlanDecision::approve()};
    if (msg->decision == "reject") {
      // A rejection without feedback passes on an empty string. Feedback sent with an approval is
      // dropped.
      return line::Plan{which, msg->request_id, protocol::PlanDecision::reject(msg->feedback.value_or(""))};
    }
    return line::InvalidPlanDecision{which, msg->decision};
  }
  if (kind->type == "rewind_picker_decision") {
    // Both renames must come before read_as, which knows just the first spellings. The id lies on
    // the message itself, the checkpoint one level down in "decision", and rename_member does not
    // descend, hence the loop.
    rename_member(v, "request_id", "requestId");
    if (v.is_object()) {
      for (json::Member& m : v.members) {
        if (m.key == "decision") rename_member(m.value, "checkpoint_id", "checkpointId");
      }
    }
    auto msg = read_as<wire::RewindMsg>(v);
    if (!msg) return line::Malformed{AnswerKind::kRewind, msg.error()};
    // A cancelled pick still yields a Rewind line with its request id, holding nullopt in place of
    // the pick.
    return line::Rewind{msg->request_id, to_agent(msg->decision)};
  }
  return line::Ignored{};
}

}  // namespace tevra::cli::headless
