/*
 * Answers one side question by sending a single request built from a copy of the conversation and
 * forwarding the streamed text as events. A run opens with Started, then sends a Delta per piece
 * of text, and closes with Finished or Error depending on what the stream contained. A failed send
 * of Started or Delta ends the run at once, since no one is listening any more. The cancel token
 * is handed both to the provider and to each read of the stream.
 */
#include "core/prompt/side_question.h"

#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::prompt {

// The text closes its own system-reminder tag, so the question appended after it stands outside
// the reminder. The tests fix its length, its opening and its closing sentence.
const std::string_view kSideQuestionReminder =
    "<system-reminder>This is a side question from the user. You must answer this question directly in a single "
    "response.\n\n"
    "IMPORTANT CONTEXT:\n"
    "- You are a separate, lightweight agent spawned to answer this one question\n"
    "- The main agent is NOT interrupted - it continues working independently in the background\n"
    "- You share the conversation context but are a completely separate instance\n"
    "- Do NOT reference being interrupted or what you were \"previously doing\" - that framing is incorrect\n\n"
    "CRITICAL CONSTRAINTS:\n"
    "- You have NO tools available - you cannot read files, run commands, search, or take any actions\n"
    "- This is a one-off response - there will be no follow-up turns\n"
    "- You can ONLY provide information based on what you already know from the conversation context\n"
    "- NEVER say things like: \"Let me try...\", \"I'll now...\", \"Let me check...\", or promise to take any action\n"
    "- If you don't know the answer, say so - do not offer to look it up or investigate\n\n"
    "Simply answer the question with the information you have.</system-reminder>";

// No tools are put into the request, which is what makes the reminder's claim of having none true.
provider::ProviderRequest side_question_request(const SideQuestionInput& in) {
  provider::ProviderRequest r;
  r.model = in.model;
  r.system_segments = in.segments;
  // The system prompt goes out in two forms, as segments and as one flat string joined by blank
  // lines: segments "A" and "B" give "A\n\nB". Without segments system_text keeps its default.
  if (!in.segments.empty()) {
    std::string flat;
    for (std::size_t i = 0; i < in.segments.size(); ++i) {
      if (i) flat += "\n\n";
      flat += in.segments[i].content;
    }
    r.system_text = std::move(flat);
  }
  r.messages = in.conversation;
  // The question must come last, after the copied history, and shares one text block with the
  // reminder, so the model reads the constraints right before it.
  r.messages.push_back(
      provider::Message{{provider::block::Text{std::string(kSideQuestionReminder) + "\n\n" + in.question}},
                        provider::Role::kUser,
                        provider::MessageOrigin::kUserInput});
  r.max_tokens = in.max_tokens;
  r.reasoning_effort = in.effort;
  return r;
}

void side_question_task(SideQuestionInput in, const async::CancelToken& cancel) {
  try {
    // Started goes out before the provider is contacted; if the front end is already gone, no
    // request is made.
    if (!in.send(side_event::Started{in.question})) {
      TEVRA_WARN(log::targets::kCoreAgent, "failed to forward btw side-question started");
      return;
    }
    auto stream = in.provider->send(side_question_request(in), cancel);
    if (!stream) {
      in.send(side_event::Error{stream.error().to_string()});
      return;
    }
    bool forwarded = false;
    bool tool_attempted = false;
    std::string tool_name;
    // There are two layers here: an empty optional is the end of the stream, while an item that
    // holds an error is a failure in the middle of it.
    while (auto item = (*stream)->next(cancel)) {
      if (!*item) {
        // Deltas already sent stay with the front end; the Error that follows tells it the answer
        // is incomplete, and Finished is not sent.
        in.send(side_event::Error{item->error().to_string()});
        return;
      }
      const auto& ev = **item;
      if (auto* d = std::get_if<provider::stream_event::TextDelta>(&ev)) {
        forwarded = true;
        if (!in.send(side_event::Delta{d->text})) {
          TEVRA_WARN(log::targets::kCoreAgent, "failed to forward btw delta");
          return;
        }
      } else if (auto* t = std::get_if<provider::stream_event::ToolUseStart>(&ev)) {
        tool_attempted = true;
        // Keeps the first name only, so after calls to glob and grep the message speaks of glob.
        if (tool_name.empty()) tool_name = t->name;
      } else if (std::holds_alternative<provider::stream_event::Stop>(ev)) {
        break;
      }
    }
    // Text wins over a tool attempt: an answer followed by a tool call still counts as finished.
    // The tool message appears just when no text came at all, and the last branch covers a stream
    // with neither.
    if (forwarded) {
      in.send(side_event::Finished{});
    } else if (tool_attempted) {
      in.send(side_event::Error{"(The model tried to call " + (tool_name.empty() ? std::string("a tool") : tool_name) +
                                " instead of answering directly. Try rephrasing or ask in the main conversation.)"});
    } else {
      in.send(side_event::Error{"No response received"});
    }
  } catch (const std::exception& e) {
    // This runs as the body of a thread of its own, where an escaping exception would terminate
    // the whole process, so both handlers stop it here and log it.
    TEVRA_ERROR(log::targets::kCoreAgent, "btw side-question task failed", log::str("error", e.what()));
  } catch (...) {
    TEVRA_ERROR(log::targets::kCoreAgent, "btw side-question task failed");
  }
}

}  // namespace tevra::prompt
