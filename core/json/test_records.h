// Small records shared by the reader and writer tests, shaped like the real ones: a session log
// union, a settings file, a hook handler union, a tool input and two value unions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace tevra::json::testing {

// Paired by position with the names in Describe<Origin>: kSynthetic is 1, and so is `synthetic`.
// Reordering one list without the other still compiles but swaps the meanings.
enum class Origin { kUserInput, kSynthetic, kHookFeedback };
// With a single name, the message for an unknown one says only expected `image`, without a list.
enum class AttachmentKind { kImage };

// Describe<Attachment> lists the fields in this same order, which is also the element order when
// an attachment is given as an array.
struct Attachment {
  AttachmentKind kind = AttachmentKind::kImage;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Attachment&) const = default;
};

struct Header {
  std::uint32_t schema_version = 0;
  std::string session_id;
  std::optional<std::string> custom_title;
  bool operator==(const Header&) const = default;
};

struct SessionRenamed {
  std::string at;
  std::string new_title;
  bool operator==(const SessionRenamed&) const = default;
};

struct UserMessage {
  std::string at;
  std::string content;
  std::vector<Attachment> attachments;
  // Must agree with the default in Describe<UserMessage>, or a record built in code would differ
  // from one read without the key.
  Origin origin = Origin::kUserInput;
  bool operator==(const UserMessage&) const = default;
};

// Holds no data, so two of them are always equal; which alternative the variant holds is the whole
// message.
struct Cleared {
  bool operator==(const Cleared&) const = default;
};

struct RootCleared {
  std::string at;
  bool operator==(const RootCleared&) const = default;
};

// The optionals keep absent apart from a value. global_backstop_applied falls back to false, so
// absent and false look the same afterwards, and an explicit null is refused.
struct GuardReport {
  std::string tool_name;
  std::optional<std::uint64_t> raw_result_bytes;
  bool global_backstop_applied = false;
  std::optional<std::string> suggestion;
  bool operator==(const GuardReport&) const = default;
};

struct ToolGuardResult {
  std::string at;
  GuardReport report;
  bool operator==(const ToolGuardResult&) const = default;
};

struct SampleToolCall {
  std::string at;
  std::string id;
  // Holds JSON of whatever kind, null included, so null cannot serve here as a sign that the key
  // was absent.
  nlohmann::json input;
  bool operator==(const SampleToolCall&) const = default;
};

using Record = std::variant<Header, SessionRenamed, UserMessage, Cleared, RootCleared, ToolGuardResult, SampleToolCall>;

// A settings-style file read from JSON text.
struct Settings {
  std::optional<std::string> model;
  std::vector<std::string> allow;
  // Has three states, so a missing flag is not mistaken for false.
  std::optional<bool> flag;
};

// A hook handler: internally tagged, a number may name the kind.
struct CommandHandler {
  std::string command;
  // Unsigned, so -1 is refused as out of range, and 1.5 as the wrong type.
  std::optional<std::uint64_t> timeout;
};
struct PromptHandler {
  std::string prompt;
};
using Handler = std::variant<CommandHandler, PromptHandler>;

// A tool input, read from an already parsed value.
struct ReadFileInput {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

// Read whole before its contents are checked, as a hooks table is.
struct HookTable {
  // Sorted by key, so the order of the events in the text is not kept.
  std::map<std::string, std::vector<Handler>> events;
};

// A record whose later duplicate key wins.
struct Lenient {
  std::string name;
};

struct DetailedAuthor {
  std::string name;
  std::optional<std::string> email;
};
// A distinct type, not an alias like Record, so its Describe does not apply to other uses of the
// same variant. The inherited constructors let it be built like the base, and std::get works
// through the base.
struct Author : std::variant<std::string, DetailedAuthor> {
  using variant::variant;
};

struct EndTurn {};
struct MaxTokens {};
// The string stands directly under the tag: `{"Other":"why"}` puts why into text.
struct OtherReason {
  std::string text;
};
using StopReason = std::variant<EndTurn, MaxTokens, OtherReason>;

}  // namespace tevra::json::testing

namespace tevra::json {

namespace t = tevra::json::testing;

template <>
struct Describe<t::Origin> {
  static constexpr std::string_view name = "MessageOrigin";
  static constexpr std::array<std::string_view, 3> names{"user_input", "synthetic", "hook_feedback"};
};
template <>
struct Describe<t::AttachmentKind> {
  static constexpr std::string_view name = "AttachmentKind";
  static constexpr std::array<std::string_view, 1> names{"image"};
};
template <>
struct Describe<t::Attachment> {
  static constexpr std::string_view name = "Attachment";
  static inline const auto fields = std::tuple{
      field("kind", &t::Attachment::kind), field("sha256", &t::Attachment::sha256),
      field("width", &t::Attachment::width), field("bytes", &t::Attachment::bytes)};
};
template <>
struct Describe<t::Header> {
  static constexpr std::string_view name = "Header";
  static inline const auto fields = std::tuple{field("schema_version", &t::Header::schema_version),
                                               field("session_id", &t::Header::session_id),
                                               field("custom_title", &t::Header::custom_title, omit_if_none)};
};
template <>
struct Describe<t::SessionRenamed> {
  static constexpr std::string_view name = "SessionRenamed";
  static inline const auto fields = std::tuple{field("at", &t::SessionRenamed::at),
                                               field("new_title", &t::SessionRenamed::new_title)};
};
// The two fields with defaults stand last. Array elements are matched by position, so a required
// field placed after them would make `["user_message","t","c"]` fail.
template <>
struct Describe<t::UserMessage> {
  static constexpr std::string_view name = "UserMessage";
  static inline const auto fields = std::tuple{
      field("at", &t::UserMessage::at), field("content", &t::UserMessage::content),
      field("attachments", &t::UserMessage::attachments, defaulted_omitted),
      field("origin", &t::UserMessage::origin, with_default_omitted(t::Origin::kUserInput))};
};
// The empty field list means that no element may follow the tag: `["cleared",1]` is refused,
// although surplus keys in an object are skipped.
template <>
struct Describe<t::Cleared> {
  static constexpr std::string_view name = "Cleared";
  static inline const auto fields = std::tuple{};
};
template <>
struct Describe<t::RootCleared> {
  static constexpr std::string_view name = "RootCleared";
  static inline const auto fields = std::tuple{field("at", &t::RootCleared::at)};
};
// raw_result_bytes and suggestion carry no option. Their keys may be missing from an object, but
// an array must reach them, so `["g"]` fails with length 1 against 4 elements.
template <>
struct Describe<t::GuardReport> {
  static constexpr std::string_view name = "GuardReport";
  static inline const auto fields = std::tuple{
      field("tool_name", &t::GuardReport::tool_name), field("raw_result_bytes", &t::GuardReport::raw_result_bytes),
      field("global_backstop_applied", &t::GuardReport::global_backstop_applied, defaulted),
      field("suggestion", &t::GuardReport::suggestion)};
};
template <>
struct Describe<t::ToolGuardResult> {
  static constexpr std::string_view name = "ToolGuardResult";
  static inline const auto fields = std::tuple{field("at", &t::ToolGuardResult::at),
                                               field("report", &t::ToolGuardResult::report)};
};
template <>
struct Describe<t::SampleToolCall> {
  // Not the tag: log lines say `tool_call`, which comes from Describe<Record>.
  static constexpr std::string_view name = "ToolCall";
  static inline const auto fields = std::tuple{field("at", &t::SampleToolCall::at), field("id", &t::SampleToolCall::id),
                                               field("input", &t::SampleToolCall::input)};
};
// The kind stands under `type` among the record's own keys. Tags pair with the variant's
// alternatives by position, so index 3 is both `cleared` and Cleared, and a new kind must take the
// same place in both lists.
template <>
struct Describe<t::Record> {
  static constexpr std::string_view name = "SessionRecord";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 7> tags{"header",       "session_renamed",   "user_message", "cleared",
                                                        "root_cleared", "tool_guard_result", "tool_call"};
};

// allow and flag may be left off the end of an array, so `["m"]` is accepted. Without
// omit_if_none, flag would have to be present there, as limit must be in ReadFileInput.
template <>
struct Describe<t::Settings> {
  static constexpr std::string_view name = "Settings";
  static inline const auto fields = std::tuple{field("model", &t::Settings::model, omit_if_none),
                                               field("allow", &t::Settings::allow, defaulted),
                                               field("flag", &t::Settings::flag, omit_if_none)};
};

template <>
struct Describe<t::CommandHandler> {
  // Appears in messages as `RawHookHandler::Command`. The tag is the lower-case `command`, and
  // `Command` is refused as unknown.
  static constexpr std::string_view name = "Command";
  static inline const auto fields = std::tuple{field("command", &t::CommandHandler::command),
                                               field("timeout", &t::CommandHandler::timeout, omit_if_none)};
};
template <>
struct Describe<t::PromptHandler> {
  static constexpr std::string_view name = "Prompt";
  static inline const auto fields = std::tuple{field("prompt", &t::PromptHandler::prompt)};
};
template <>
struct Describe<t::Handler> {
  static constexpr std::string_view name = "RawHookHandler";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 2> tags{"command", "prompt"};
  // Lets a number stand for the tag: 0 is `command`, 1 is `prompt`, and 7 fails the range check.
  // Record does not set this, so a numeric tag there is an invalid type.
  static constexpr bool tag_accepts_index = true;
};

// The JSON object is the map itself, with event names as its keys and no `events` key around them.
// The map codec does the reading and writing; what is added here is the stage that moves handler
// errors to the end of the table.
template <>
struct Codec<t::HookTable> {
  static std::string expecting() { return "struct HooksConfig"; }
  static Status read(Reader& r, const Value& v, t::HookTable& out) {
    // Checked before the stage changes, so this early return has nothing to restore.
    if (v.kind != Kind::kObject) return std::unexpected(r.invalid_type(v, expecting()));
    // Keeps the stage in force until now, which is needed to put it back after the map is read.
    Reader::Stage stage = r.enter_buffered(v);
    Status st = Codec<std::map<std::string, std::vector<t::Handler>>>::read(r, v, out.events);
    // Runs on success and on failure, which is why the status waits in st. Returning it directly
    // would leave the reader in the buffered stage for whatever it reads next.
    r.restore_stage(stage);
    return st;
  }
  static void write(Writer& w, const t::HookTable& v) {
    Codec<std::map<std::string, std::vector<t::Handler>>>::write(w, v.events);
  }
};

template <>
struct Describe<t::Lenient> {
  static constexpr std::string_view name = "Lenient";
  // Lifts the duplicate field error for this record; the other descriptions here do not set it.
  static constexpr bool allow_duplicate_keys = true;
  static inline const auto fields = std::tuple{field("name", &t::Lenient::name)};
};

template <>
struct Describe<t::ReadFileInput> {
  static constexpr std::string_view name = "ReadFileInput";
  static inline const auto fields = std::tuple{field("path", &t::ReadFileInput::path),
                                               field("offset", &t::ReadFileInput::offset),
                                               field("limit", &t::ReadFileInput::limit)};
};

template <>
struct Describe<t::DetailedAuthor> {
  static constexpr std::string_view name = "Detailed";
  static inline const auto fields = std::tuple{field("name", &t::DetailedAuthor::name),
                                               field("email", &t::DetailedAuthor::email)};
};
template <>
struct Describe<t::Author> {
  static constexpr std::string_view name = "Author";
  // Needs no tags, since the shape decides: a string fits the first alternative, an object with
  // `name` the second.
  static constexpr Tagging tagging = Tagging::kUntagged;
};

template <>
struct Describe<t::EndTurn> {
  static constexpr std::string_view name = "EndTurn";
  static inline const auto fields = std::tuple{};
};
template <>
struct Describe<t::MaxTokens> {
  static constexpr std::string_view name = "MaxTokens";
  static inline const auto fields = std::tuple{};
};
template <>
struct Describe<t::OtherReason> {
  // Stands in place of a field list, so the content under the tag is checked as the string itself:
  // `{"Other":5}` fails with expected a string.
  static constexpr auto newtype = &t::OtherReason::text;
};
// Tags pair with the alternatives by position, so `Other` selects OtherReason although the two
// names differ.
template <>
struct Describe<t::StopReason> {
  static constexpr std::string_view name = "StopReason";
  static constexpr Tagging tagging = Tagging::kExternal;
  static constexpr std::array<std::string_view, 3> tags{"EndTurn", "MaxTokens", "Other"};
};

}  // namespace tevra::json
