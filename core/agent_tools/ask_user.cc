/*
 * Puts the model's questions to the user and blocks until a reply comes. The call checks the
 * input, logs the questions, and sends them in an event that carries the sending half of a
 * one-shot slot; it then waits on the receiving half, logs the reply and returns it as JSON text.
 * One request id links the event and both log records. Reading the questions and shaping the reply
 * are free functions that need no tool context.
 */
#include "core/agent_tools/ask_user.h"

#include <set>

#include "core/base/ids.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/agent_tools/common.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

// These structs mirror the JSON input and are filled through the Describe tables below. Limits on
// counts, lengths and repeated labels are checked later, in ask_user_read_questions.
struct OptionInput {
  std::string label;
  std::string description;
  std::optional<std::string> preview;
};
struct QuestionInput {
  std::string question;
  std::string header;
  // Its JSON key is "multiSelect", as the table below maps it.
  bool multi_select = false;
  std::vector<OptionInput> options;
};
struct AskUserInput {
  std::vector<QuestionInput> questions;
};

}  // namespace
}  // namespace tevra::tools

// The specialisations can't stand inside tevra::tools, hence the break in that namespace, and they
// must come before read_json_value is used with these types.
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

// An absent text becomes JSON null, so the key stays in the answer.
ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

class AskUserTool final : public BuiltinTool {
 public:
  AskUserTool() : BuiltinTool(BuiltinToolId::kAskUser) {}
  // Shows the first question, shortened. It may be given input that call() would refuse, so each
  // step checks the type before going deeper; anything unexpected falls back to the general
  // summary.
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
  // Bad input ends the call before anything is logged or shown to the user.
  if (!questions) return std::unexpected(agent_tool_error(std::move(questions.error())));
  std::string request_id = base::uuid_v4().short_hex();
  if (ctx.session_writer) {
    // The questions are copied into the record, because they are moved into the event further
    // down.
    session::rec::UserQuestionAsked rec{base::now(), request_id, *questions};
    // Logged before the event goes out: if the write fails, the user is not asked at all, and if
    // the wait is cancelled later, the log still holds the question.
    if (auto st = ctx.session_writer->append(session::SessionRecord{std::move(rec)}); !st) {
      return std::unexpected(agent_tool_error("ask_user: session write: " + st.error().to_string()));
    }
  }
  async::OneShot<protocol::UserQuestionReply> slot;
  // The receiver stays here while the sender travels with the event; whoever handles the event
  // answers through it.
  auto reply_rx = std::move(slot.receiver);
  protocol::ev::UserQuestionAsk ask{protocol::UserQuestionRequest{request_id, std::move(*questions)},
                                    std::move(slot.sender)};
  // Without a front end the responder goes with the event, which the wait below reads as
  // "dropped".
  {
    // A failed send hands the event back; it is dropped here, with its responder.
    auto sent = ctx.events.send(protocol::AgentEvent{std::move(ask)}, ctx.cancel);
    // Only a cancelled send returns here. After other failures `sent` still holds the event, and
    // the end of this block destroys it; if it lived on through the wait below, its responder
    // would too, and the wait could not end as "dropped".
    if (!sent && sent.error().error == async::AsyncError::kCancelled) {
      return std::unexpected(provider::AgentError::cancelled());
    }
  }
  auto reply = reply_rx.recv(ctx.cancel);
  if (!reply) {
    // The token's cancellation ends the call with an error and no answer record. A user who
    // dismisses the question is different: that arrives as a reply with `cancelled` set, and is
    // logged and returned as a normal result.
    if (reply.error() == async::AsyncError::kCancelled) return std::unexpected(provider::AgentError::cancelled());
    return std::unexpected(agent_tool_error("ask_user: responder dropped"));
  }
  if (ctx.session_writer) {
    session::rec::UserQuestionAnswered rec{base::now(), request_id, ask_user_reply_record(*reply)};
    // If this write fails, the call returns an error although the user has answered; the model
    // does not get the answer.
    if (auto st = ctx.session_writer->append(session::SessionRecord{std::move(rec)}); !st) {
      return std::unexpected(agent_tool_error("ask_user: session write: " + st.error().to_string()));
    }
  }
  return ask_user_reply_json(*reply);
}

}  // namespace

// Reads and checks the input, stopping at the first rule broken; the message becomes the tool's
// error.
std::expected<std::vector<session::UserQuestion>, std::string> ask_user_read_questions(const nlohmann::json& input) {
  auto in = tevra::json::read_json_value<AskUserInput>(input);
  if (!in) return std::unexpected("ask_user: invalid input: " + in.error().to_string());
  if (in->questions.empty() || in->questions.size() > 4) {
    return std::unexpected(std::string("ask_user: questions must contain 1 to 4 items"));
  }
  std::vector<session::UserQuestion> out;
  for (std::size_t i = 0; i < in->questions.size(); ++i) {
    const QuestionInput& q = in->questions[i];
    // Questions are numbered from 1 in messages, so index 0 is "ask_user: question 1".
    std::string prefix = "ask_user: question " + std::to_string(i + 1);
    if (q.options.size() < 2 || q.options.size() > 4)
      return std::unexpected(prefix + " options must contain 2 to 4 items");
    // The limit counts characters, not bytes: twelve two-byte letters take 24 bytes and still
    // pass.
    if (base::utf8_count(q.header) > 12) return std::unexpected(prefix + " header must be at most 12 characters");
    // Holds views into the labels of q.options, which stay in place and unchanged while the set is
    // in use. The comparison is exact, so "Yes" and "yes" may stand together.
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
  // A cancelled reply is recorded without its answers, even if it carries some.
  if (reply.cancelled) return session::ReplyCancelled{};
  return session::ReplyAnswered{reply.answers};
}

std::string ask_user_reply_json(const protocol::UserQuestionReply& reply) {
  // ordered_json keeps the order of insertion, so "status" comes first. A cancelled reply gets no
  // "answers" key.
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
  // Written on one line. The user's free text may hold invalid UTF-8, on which dump() would throw
  // by default; `replace` puts the replacement character there.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ToolHandle make_ask_user_tool() { return std::make_shared<AskUserTool>(); }

}  // namespace tevra::tools
