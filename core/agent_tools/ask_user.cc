#include "core/agent_tools/ask_user.h"

#include <set>

#include "core/base/ids.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/agent_tools/common.h"

namespace tevra::tools {
namespace {

struct OptionInput {
  std::string label;
  std::string description;
  std::optional<std::string> preview;
};
struct QuestionInput {
  std::string question;
  std::string header;
  bool multi_select = false;
  std::vector<OptionInput> options;
};
struct AskUserInput {
  std::vector<QuestionInput> questions;
};

}  // namespace
}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::OptionInput> {
  static constexpr std::string_view name = "OptionInput";
  static inline const auto fields = std::tuple{field("label", &tevra::tools::OptionInput::label),
                                               field("description", &tevra::tools::OptionInput::description),
                                               field("preview", &tevra::tools::OptionInput::preview)};
};
template <>
struct tevra::json::Describe<tevra::tools::QuestionInput> {
  static constexpr std::string_view name = "QuestionInput";
  static inline const auto fields = std::tuple{field("question", &tevra::tools::QuestionInput::question),
                                               field("header", &tevra::tools::QuestionInput::header),
                                               field("multiSelect", &tevra::tools::QuestionInput::multi_select),
                                               field("options", &tevra::tools::QuestionInput::options)};
};
template <>
struct tevra::json::Describe<tevra::tools::AskUserInput> {
  static constexpr std::string_view name = "AskUserInput";
  static inline const auto fields = std::tuple{field("questions", &tevra::tools::AskUserInput::questions)};
};

namespace tevra::tools {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kAskUserDescription =
    "Ask the human user one or more structured questions before proceeding. Prefer ONE focused question over "
    "batching unrelated ones \u2014 only ask multiple questions when they truly all need answering in the same turn "
    "(max 4).\n\n"
    "Each question has a short `header` (\u226412 chars), the prompt itself, 2-4 labeled `options`, and a "
    "`multiSelect` flag. Set `multiSelect: true` when the options are not mutually exclusive (e.g. which features "
    "to enable, which integrations to wire up) \u2014 the picker then renders checkboxes instead of radio buttons. "
    "Default `multiSelect: false` for either-or choices.\n\n"
    "The picker always appends an 'Other' free-text row, so the user can answer outside your options \u2014 do NOT "
    "add your own 'Other'/'Custom'/'Something else' option.\n\n"
    "Use this tool whenever you need a concrete preference, missing requirement, or decision that materially "
    "affects the work.\n\n"
    "Result: JSON with `status` \"answered\" and `answers` (one per question, each with the `selected` option "
    "labels; an 'Other' choice appears as the label Other with an optional `freeText`), or `status` \"cancelled\" "
    "when the user dismisses the prompt without answering.";

nlohmann::json ask_user_schema() {
  nlohmann::json option{
      {"type", "object"},
      {"required", {"label", "description"}},
      {"properties",
       {{"label",
         {{"type", "string"},
          {"minLength", 1},
          {"description",
           "The display text for this option that the user will see and select. Should be concise (1-5 "
           "words) and clearly describe the choice."}}},
        {"description",
         {{"type", "string"},
          {"description",
           "Explanation of what this option means or what will happen if chosen. Useful for providing "
           "context about trade-offs or implications."}}},
        {"preview",
         {{"type", "string"},
          {"description",
           "Optional preview content rendered when this option is focused. Use for mockups, code snippets, "
           "or visual comparisons that help users compare options."}}}}}};
  nlohmann::json question{
      {"type", "object"},
      {"required", {"question", "header", "multiSelect", "options"}},
      {"properties",
       {{"question",
         {{"type", "string"},
          {"minLength", 1},
          {"description",
           "The complete question to ask the user. Should be clear, specific, and end with a question mark. If "
           "multiSelect is true, phrase it accordingly (e.g., \"Which features do you want to enable?\")."}}},
        {"header",
         {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 12},
          {"description",
           "Very short label displayed as a chip/tag (max 12 chars). Examples: \"Auth method\", \"Library\", "
           "\"Approach\"."}}},
        {"multiSelect",
         {{"type", "boolean"},
          {"description",
           "Set to true to allow the user to select multiple options instead of just one. Use when choices are not "
           "mutually exclusive."}}},
        {"options",
         {{"type", "array"},
          {"minItems", 2},
          {"maxItems", 4},
          {"description",
           "The available choices for this question. Must have 2-4 options with unique labels; duplicate labels "
           "are rejected. Each option should be a distinct, mutually exclusive choice (unless multiSelect is "
           "enabled). For pure confirm/cancel prompts, provide both options explicitly (e.g., \"Confirm\" / "
           "\"Cancel\"). Do NOT add an \"Other\"/\"Custom\" option \u2014 the picker always offers a free-text "
           "\"Other\" row on top of these."},
          {"items", option}}}}}};
  return nlohmann::json{{"type", "object"},
                        {"required", {"questions"}},
                        {"properties",
                         {{"questions",
                           {{"type", "array"},
                            {"minItems", 1},
                            {"maxItems", 4},
                            {"description", "Questions to ask the user (1-4 questions)."},
                            {"items", question}}}}}};
}

ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

class AskUserTool final : public Tool {
 public:
  std::string name() const override { return "ask_user"; }
  std::string description() const override { return std::string(kAskUserDescription); }
  nlohmann::json input_schema() const override { return ask_user_schema(); }
  PermissionClass permission_class() const override { return PermissionClass::kRead; }
  std::string display_label() const override { return "AskUser"; }
  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      auto qs = input.find("questions");
      if (qs != input.end() && qs->is_array() && !qs->empty() && (*qs)[0].is_object()) {
        auto q = (*qs)[0].find("question");
        if (q != (*qs)[0].end() && q->is_string()) return truncate_80_chars_ellipsis(q->get_ref<const std::string&>());
      }
    }
    return tool_input_summary(input);
  }
  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override;
};

ToolCallText AskUserTool::call(nlohmann::json input, const ToolContext& ctx) const {
  auto questions = ask_user_read_questions(input);
  if (!questions) return std::unexpected(agent_tool_error(std::move(questions.error())));
  std::string request_id = base::uuid_v4().short_hex();
  if (ctx.session_writer) {
    session::rec::UserQuestionAsked rec{base::now(), request_id, *questions};
    if (auto st = ctx.session_writer->append(session::SessionRecord{std::move(rec)}); !st) {
      return std::unexpected(agent_tool_error("ask_user: session write: " + st.error().to_string()));
    }
  }
  async::OneShot<protocol::UserQuestionReply> slot;
  auto reply_rx = std::move(slot.receiver);
  protocol::ev::UserQuestionAsk ask{protocol::UserQuestionRequest{request_id, std::move(*questions)},
                                    std::move(slot.sender)};
  // Without a front end the responder goes with the event, which the wait below reads as
  // "dropped".
  {
    // A failed send hands the event back; it is dropped here, with its responder.
    auto sent = ctx.events.send(protocol::AgentEvent{std::move(ask)}, ctx.cancel);
    if (!sent && sent.error().error == async::AsyncError::kCancelled) {
      return std::unexpected(provider::AgentError::cancelled());
    }
  }
  auto reply = reply_rx.recv(ctx.cancel);
  if (!reply) {
    if (reply.error() == async::AsyncError::kCancelled) return std::unexpected(provider::AgentError::cancelled());
    return std::unexpected(agent_tool_error("ask_user: responder dropped"));
  }
  if (ctx.session_writer) {
    session::rec::UserQuestionAnswered rec{base::now(), request_id, ask_user_reply_record(*reply)};
    if (auto st = ctx.session_writer->append(session::SessionRecord{std::move(rec)}); !st) {
      return std::unexpected(agent_tool_error("ask_user: session write: " + st.error().to_string()));
    }
  }
  return ask_user_reply_json(*reply);
}

}  // namespace

std::expected<std::vector<session::UserQuestion>, std::string> ask_user_read_questions(const nlohmann::json& input) {
  auto in = tevra::json::read_json_value<AskUserInput>(input);
  if (!in) return std::unexpected("ask_user: invalid input: " + in.error().to_string());
  if (in->questions.empty() || in->questions.size() > 4) {
    return std::unexpected(std::string("ask_user: questions must contain 1 to 4 items"));
  }
  std::vector<session::UserQuestion> out;
  for (std::size_t i = 0; i < in->questions.size(); ++i) {
    const QuestionInput& q = in->questions[i];
    std::string prefix = "ask_user: question " + std::to_string(i + 1);
    if (q.options.size() < 2 || q.options.size() > 4)
      return std::unexpected(prefix + " options must contain 2 to 4 items");
    if (base::utf8_count(q.header) > 12) return std::unexpected(prefix + " header must be at most 12 characters");
    std::set<std::string_view> labels;
    for (const auto& o : q.options) {
      if (!labels.insert(o.label).second) return std::unexpected(prefix + " option labels must be unique");
    }
    session::UserQuestion uq{q.question, q.header, q.multi_select, {}};
    for (const auto& o : q.options)
      uq.options.push_back(session::UserQuestionOption{o.label, o.description, o.preview});
    out.push_back(std::move(uq));
  }
  return out;
}

session::UserQuestionReply ask_user_reply_record(const protocol::UserQuestionReply& reply) {
  if (reply.cancelled) return session::ReplyCancelled{};
  return session::ReplyAnswered{reply.answers};
}

std::string ask_user_reply_json(const protocol::UserQuestionReply& reply) {
  ordered_json out;
  if (reply.cancelled) {
    out["status"] = "cancelled";
  } else {
    out["status"] = "answered";
    ordered_json answers = ordered_json::array();
    for (const auto& a : reply.answers) {
      ordered_json item;
      item["question"] = a.question;
      item["selected"] = a.selected;
      item["freeText"] = nullable(a.free_text);
      answers.push_back(std::move(item));
    }
    out["answers"] = std::move(answers);
  }
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ToolHandle make_ask_user_tool() { return std::make_shared<AskUserTool>(); }

}  // namespace tevra::tools
