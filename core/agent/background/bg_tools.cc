/*
 * Gives an agent the tools to start, message, cancel and inspect background sibling agents, and
 * gives such a sibling the tools to report progress, ask a question and finish. Each call parses
 * its JSON through the Describe tables, and the calls that change something append a session
 * record. Task state lives in the metadata on disk, the session logs and the shared hub, where
 * mailbox_mu guards the mailboxes and counters and senders_mu guards the command senders. A
 * dispatch claims a slot, writes metadata, records itself, spawns the agent, registers its cancel
 * token and then starts the monitor, in that order.
 */
#include "core/agent/background/bg_tools.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent/background/bg_monitor.h"
#include "core/background/bg_meta.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/prompt/file_readers.h"
#include "core/session/record.h"
#include "core/session/replay.h"
#include "core/task_log/recorder.h"
#include "core/tools/builtin_specs.h"

namespace tevra::agent::background {
namespace {

// The enumerators stand in the same order as the strings in the matching Describe specialization,
// which carries no other link between value and name. Reordering one list without the other would
// swap the meanings.
enum class DispatchMode { kOneshot, kSupervised };
enum class Audience { kUser, kParent };

struct DispatchInput {
  std::string prompt;
  // May be empty. A dispatch that names an agent then uses the agent's name as label, while a
  // plain dispatch keeps the empty text.
  std::string label;
  DispatchMode mode = DispatchMode::kOneshot;
  // When set, it must be a key of the hub's agents, and it forces supervised mode whatever `mode`
  // says.
  std::optional<std::string> agent;
};
struct BgReplyInput {
  std::string task_id;
  std::string message;
  // Decides the route in bg_reply: without it the message goes to a supervised worker as a new
  // prompt, with it the message answers that one ask_parent question, open or expired.
  std::optional<std::string> question_id;
};
struct BgCancelInput {
  std::string task_id;
};
struct BgStatusInput {
  // Without an id bg_status lists the tasks of the working directory, with one it looks at that
  // single task.
  std::optional<std::string> task_id;
};
struct ReportProgressInput {
  std::string note;
};
struct AskParentInput {
  std::string question;
  // kUser sends the question out as a UI event. kParent puts it in the task's mailbox, where the
  // dispatching agent answers it with bg_reply.
  Audience audience = Audience::kUser;
};
struct BgDoneInput {
  std::string summary;
};

}  // namespace
}  // namespace tevra::agent::background

namespace tevra::json {
namespace b = tevra::agent::background;
template <>
struct Describe<b::DispatchMode> {
  static constexpr std::string_view name = "DispatchMode";
  static constexpr std::array<std::string_view, 2> names{"oneshot", "supervised"};
};
template <>
struct Describe<b::Audience> {
  static constexpr std::string_view name = "Audience";
  static constexpr std::array<std::string_view, 2> names{"user", "parent"};
};
template <>
struct Describe<b::DispatchInput> {
  using R = b::DispatchInput;
  static constexpr std::string_view name = "DispatchInput";
  // The quoted strings are the JSON keys of the tool's input, so renaming a struct member is
  // harmless but renaming a key changes what callers must send.
  static inline const auto fields = std::tuple{field("prompt", &R::prompt), field("label", &R::label),
                                               field("mode", &R::mode, with_default(b::DispatchMode::kOneshot)),
                                               field("agent", &R::agent, omit_if_none)};
};
template <>
struct Describe<b::BgReplyInput> {
  using R = b::BgReplyInput;
  static constexpr std::string_view name = "BgReplyInput";
  static inline const auto fields = std::tuple{field("task_id", &R::task_id), field("message", &R::message),
                                               field("question_id", &R::question_id, null_if_none)};
};
template <>
struct Describe<b::BgCancelInput> {
  using R = b::BgCancelInput;
  static constexpr std::string_view name = "BgCancelInput";
  static inline const auto fields = std::tuple{field("task_id", &R::task_id)};
};
template <>
struct Describe<b::BgStatusInput> {
  using R = b::BgStatusInput;
  static constexpr std::string_view name = "BgStatusInput";
  static inline const auto fields = std::tuple{field("task_id", &R::task_id, null_if_none)};
};
template <>
struct Describe<b::ReportProgressInput> {
  using R = b::ReportProgressInput;
  static constexpr std::string_view name = "ReportProgressInput";
  static inline const auto fields = std::tuple{field("note", &R::note)};
};
template <>
struct Describe<b::AskParentInput> {
  using R = b::AskParentInput;
  static constexpr std::string_view name = "AskParentInput";
  static inline const auto fields = std::tuple{field("question", &R::question),
                                               field("audience", &R::audience, with_default(b::Audience::kUser))};
};
template <>
struct Describe<b::BgDoneInput> {
  using R = b::BgDoneInput;
  static constexpr std::string_view name = "BgDoneInput";
  static inline const auto fields = std::tuple{field("summary", &R::summary)};
};
}  // namespace tevra::json

namespace tevra::agent::background {
namespace {

using nlohmann::json;
using tools::ToolCallText;
using tools::ToolContext;
namespace bgfs = tevra::background;
namespace rec = session::rec;

constexpr std::string_view kCommTarget = log::targets::kCoreToolsSubAgentComm;
constexpr std::string_view kFsTarget = log::targets::kCoreBackgroundFs;

// Wraps a text as a kTool error. Cancellation does not go through here: the tools return
// AgentError::cancelled() for it, so callers can tell a stopped turn from a failed call.
provider::AgentError tool_error(std::string message) {
  provider::AgentError e;
  e.kind = provider::AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

// Compact, single-line output. The replace handler matters because prompts, notes and answers are
// free text: with the default handler nlohmann throws on invalid UTF-8, here the bad bytes become
// U+FFFD.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns null when the runtime has no background agents, so callers must check. The shared
// pointer keeps the hub alive for the length of the call.
std::shared_ptr<BackgroundHub> hub_of(const ToolContext& ctx) {
  return ctx.shared.background_agents ? ctx.shared.background_agents->hub : nullptr;
}

// Appends through the calling agent's own log; an agent without one has nothing to record.
std::expected<void, std::string> append_record(const ToolContext& ctx, session::SessionRecord record) {
  if (!ctx.session_writer) return {};
  if (auto r = ctx.session_writer->append(record); !r) return std::unexpected(r.error().to_string());
  return {};
}

// Resolves symlinks and relative parts so that the directory a dispatch stores equals the key
// bg_status later compares with. If the path can't be resolved, the text as given is used.
std::string cwd_text(const fs::path& dir) {
  std::error_code ec;
  fs::path c = fs::canonical(dir, ec);
  return ec ? dir.string() : c.string();
}

// The model's tools keep their presentation in the shared table; only the call is theirs.
class BackgroundTool : public tools::BuiltinTool {
 public:
  explicit BackgroundTool(tools::BuiltinToolId id) : BuiltinTool(id) {}
};

// ---- dispatch -------------------------------------------------------------------------------

// A task that never got a watching agent must not stay "running" for ever.
void mark_failed(BackgroundHub* hub, const std::string& task_id, const std::string& error) {
  // Without a hub the lock stays empty and the update runs unlocked. With one it takes mailbox_mu,
  // so callers must not hold that mutex already.
  std::unique_lock<std::mutex> lock;
  if (hub) lock = std::unique_lock(hub->mailbox_mu);
  auto loaded = bgfs::bg_meta_load(task_id);
  if (!loaded || !*loaded) return;
  bgfs::BgMeta meta = std::move(**loaded);
  // Rewrites a running task only. If bg_cancel or a monitor has already stored a final status,
  // that one stays.
  if (meta.status != bgfs::BgStatus::kRunning) return;
  meta.status = bgfs::BgStatus::kFailed;
  meta.completed_at = bgfs::UtcTime{base::now()};
  meta.outcome = bgfs::BgFailed{error};
  if (auto w = bgfs::bg_meta_write(task_id, meta); !w) {
    TEVRA_WARN(kFsTarget, "failed to record a dispatch that never started", log::str("task_id", task_id),
               log::str("e", w.error().message));
  }
}

// The calling agent's log ends with the very call that is dispatching, whose result does not
// exist yet; a conversation holding a tool call without its result is refused by the model
// services, so the sibling starts without the unanswered calls.
void drop_unanswered_tool_calls(std::vector<provider::Message>& history) {
  // Two passes: first the ids of the results present anywhere in the history, then the removal of
  // tool calls whose id is not among them.
  std::set<std::string> answered;
  for (const auto& m : history) {
    for (const auto& b : m.content) {
      if (const auto* r = std::get_if<provider::block::ToolResult>(&b)) answered.insert(r->tool_use_id);
    }
  }
  for (auto& m : history) {
    std::erase_if(m.content, [&](const provider::ContentBlock& b) {
      const auto* u = std::get_if<provider::block::ToolUse>(&b);
      return u != nullptr && !answered.contains(u->id);
    });
  }
  // A message that held nothing but unanswered calls is now empty and goes too. For example, an
  // assistant message with a text and call c1 keeps its text, while one with c1 alone disappears.
  std::erase_if(history, [](const provider::Message& m) { return m.content.empty(); });
}

// `call_id` answered with `result`, after the history's last assistant message (or in one of its
// own when the history ends with a user message).
void append_answered_call(std::vector<provider::Message>& history, const std::string& call_id, std::string name,
                          json input, std::string result) {
  provider::block::ToolUse use{call_id, std::move(name), std::move(input)};
  // Joining the call to a closing assistant message avoids two assistant messages in a row.
  if (!history.empty() && history.back().role == provider::Role::kAssistant) {
    history.back().content.emplace_back(std::move(use));
  } else {
    history.push_back(
        provider::Message{{std::move(use)}, provider::Role::kAssistant, provider::MessageOrigin::kUserInput});
  }
  // The result follows its call directly as a user message. The false marks it as not an error.
  history.push_back(provider::Message{{provider::block::ToolResult{call_id, std::move(result), false}},
                                      provider::Role::kUser,
                                      provider::MessageOrigin::kUserInput});
}

class DispatchTool final : public BackgroundTool {
 public:
  DispatchTool() : BackgroundTool(tools::BuiltinToolId::kDispatch) {}

  std::string input_summary(const json& input) const override {
    if (input.is_object()) {
      // The first of these keys that holds a string wins, so a label is shown in preference to the
      // usually much longer prompt.
      for (const char* key : {"label", "task_id", "agent", "prompt"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) return tools::truncate_80_chars_ellipsis(it->get<std::string>());
      }
    }
    return tools::tool_input_summary(input);
  }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<DispatchInput>(input);
    if (!parsed) return std::unexpected(tool_error("dispatch: invalid input: " + parsed.error().to_string()));
    DispatchInput in = std::move(*parsed);
    const auto& ba = ctx.shared.background_agents;
    if (!ba || !ba->spawner || !ba->hub) {
      return std::unexpected(tool_error("dispatch unavailable in this runtime (no sibling spawner)"));
    }
    BackgroundHub& hub = *ba->hub;
    hub_reap_ended_agents(hub);
    // A bounded number of agents run at once: a dispatch past the bound is refused, naming it,
    // before anything is written or started.
    {
      std::lock_guard lock(hub.mailbox_mu);
      // The environment is read at the first dispatch and the limit is kept in the hub, so
      // changing the variable later has no effect on this hub.
      if (!hub.running_limit) hub.running_limit = running_agents_limit(std::getenv("TEVRA_MAX_BACKGROUND_AGENTS"));
      // Counts dispatches still starting, agents being woken, and siblings that have a cancel
      // token and whose watch has not ended. With 1 starting, 0 waking and 2 such siblings the sum
      // is 3, so a limit of 3 refuses this dispatch.
      std::size_t running = hub.starting + hub.waking;
      for (const auto& [id, s] : hub.sibling_states) running += s.shutdown && !s.watch_ended ? 1 : 0;
      if (running >= *hub.running_limit) {
        return std::unexpected(tool_error(fmt::format(
            "dispatch: {} background agents are already running, the most that run at once (set by "
            "TEVRA_MAX_BACKGROUND_AGENTS, 1-64, default {}); nothing was started. End your turn and let one finish "
            "(its result starts a new turn), or stop one with bg_cancel, then dispatch again",
            running, kDefaultRunningAgents)));
      }
      // Raised under the same lock as the check, so two dispatches at the same moment can't both
      // take the last slot.
      ++hub.starting;
    }
    // The dispatch counts as starting until its agent runs (then its mailbox counts) or it failed.
    struct Started {
      BackgroundHub& hub;
      // Runs on each return after this point, success or failure. The locks taken further down
      // live in inner scopes and are released by then, so taking mailbox_mu here can't deadlock on
      // this thread.
      ~Started() {
        std::lock_guard lock(hub.mailbox_mu);
        --hub.starting;
      }
    } started{hub};
    // One instant serves the task id, both metadata times and the session record, so they agree
    // with each other.
    const base::Instant now = base::now();
    const std::string task_id = task_log::task_log_new_task_id(now);

    std::optional<SupervisedAgentSpec> spec;
    bool supervised = in.mode == DispatchMode::kSupervised;
    bgfs::BgSource source = supervised ? bgfs::BgSource::kDispatchSupervised : bgfs::BgSource::kDispatchBg;
    std::string label = in.label;
    // An unknown agent name returns before anything is written; the slot is given back by
    // `started`. A known one supplies its own prompt, tools and model.
    if (in.agent) {
      auto it = hub.agents.find(*in.agent);
      if (it == hub.agents.end()) return std::unexpected(tool_error("dispatch: agent '" + *in.agent + "' not found"));
      spec = SupervisedAgentSpec{it->second.prompt, it->second.tools, it->second.model};
      supervised = true;
      source = bgfs::BgSource::kDispatchAgent;
      if (label.empty()) label = *in.agent;
    }

    // The history is loaded from this path further down, so it names the log the calling agent
    // itself writes, with the context's path as the substitute for an agent without a writer.
    const fs::path parent_log = ctx.session_writer ? ctx.session_writer->path() : ctx.session_log_path;
    bgfs::BgMeta meta;
    meta.cwd = cwd_text(ctx.working_dir);
    meta.command = "sibling_agent";
    meta.started_at = base::format_rfc3339_utc(now);
    meta.mode = bgfs::BgMode::kSiblingAgent;
    meta.label = label;
    meta.prompt = in.prompt;
    meta.source = source;
    meta.parent_session_path = parent_log;
    meta.status = bgfs::BgStatus::kRunning;
    meta.dispatched_at = bgfs::UtcTime{now};
    // The metadata comes first, as running, so that later failures have a record to mark and
    // bg_cancel can find the task. If this write fails there is nothing to mark, hence the plain
    // error instead of `fail`.
    if (auto w = bgfs::bg_meta_write(task_id, meta); !w) {
      return std::unexpected(tool_error("dispatch: write meta: " + w.error().message));
    }
    // For errors after the metadata exists: the task is marked failed with the same text the
    // caller gets. It locks mailbox_mu through mark_failed, so it must be called outside the
    // locked blocks.
    const auto fail = [&](std::string text) -> ToolCallText {
      mark_failed(&hub, task_id, text);
      return std::unexpected(tool_error(std::move(text)));
    };

    if (auto r = append_record(ctx, rec::BackgroundDispatched{task_id, label, in.prompt, session_source(source), now});
        !r) {
      return fail("session writer append: " + r.error());
    }
    // Built before the spawn because the sibling's history quotes it as this call's result. The
    // same object is returned at the end, so both conversations see the same answer.
    json out = {{"status", "dispatched"}, {"task_id", task_id}};
    if (in.agent) out["agent"] = *in.agent;
    if (supervised) out["mode"] = "supervised";
    std::vector<provider::Message> history;
    // A named agent starts with an empty history and its own spec. The other siblings inherit the
    // conversation of the calling agent from its log.
    if (!spec) {
      auto loaded = session::session_load_messages(parent_log);
      if (!loaded) return fail("load parent session: " + loaded.error().to_string());
      history = std::move(*loaded);
      drop_unanswered_tool_calls(history);
      // The sibling's own task must be its current request. Ending its history with the prompt
      // that asked for the dispatch would run the two together as one request, so the history
      // ends with this call and the answer the caller is about to get.
      if (!ctx.tool_call_id.empty()) append_answered_call(history, ctx.tool_call_id, name(), input, dump(out));
    }
    // The sibling's session span links to this call's span.
    const std::optional<ParentTraceLink> link = parent_trace_link_of(ctx);
    // The one-shot branch passes no spec, and can't lose one: naming an agent has set `supervised`
    // above.
    auto spawned = supervised
                       ? ba->spawner->spawn_supervised_sibling(std::move(history), in.prompt, task_id, link, spec)
                       : ba->spawner->spawn_sibling(std::move(history), in.prompt, task_id, link);
    if (!spawned) return fail((supervised ? "spawn supervised sibling: " : "spawn sibling: ") + spawned.error());

    {
      std::lock_guard lock(hub.mailbox_mu);
      // Storing the token is what makes the agent stoppable by bg_cancel, counted by the limit and
      // listed by unfinished_siblings. operator[] also fits the case where the worker has already
      // created its own entry.
      hub.sibling_states[task_id].shutdown = spawned->handle.cancel;
    }
    // Copies the worker's notes into the caller's log, for supervised tasks only. It must come
    // before the handle is moved away below only in the sense that it needs session_path, which
    // stays in `spawned`.
    if (supervised) start_worker_log_mirror(ba->hub, task_id, spawned->session_path, ctx.session_writer);

    // The session path is recorded before the monitor starts and under the mailbox lock, so a
    // monitor (or bg_cancel) that ends the task writes after it and its final status wins.
    std::optional<std::string> late_error;
    {
      std::lock_guard lock(hub.mailbox_mu);
      // Loads the metadata again instead of reusing `meta`: bg_cancel may have stored a final
      // status since, and writing the old copy would turn the task back to running. Only
      // session_path is changed.
      auto again = bgfs::bg_meta_load(task_id);
      if (!again) {
        // Kept rather than returned at once, because the agent is already running and must still
        // get its monitor.
        late_error = "dispatch: read meta: " + again.error().message;
      } else if (!*again) {
        late_error = "meta missing after write";
      } else {
        (*again)->session_path = spawned->session_path;
        if (auto w = bgfs::bg_meta_write(task_id, **again); !w) late_error = "update meta: " + w.error().message;
      }
    }
    // Takes over the handle, so `spawned->handle` must not be used afterwards. If the monitor
    // can't start, the task is marked failed.
    if (auto watched = start_bg_monitor(MonitorInputs{task_id, std::move(spawned->handle), ctx.session_writer, ba->hub,
                                                      ctx.events, ba->spawner->parent_command_slot()});
        !watched) {
      return fail("dispatch: the agent was stopped: " + watched.error());
    }
    // Does not go through `fail`: the agent is running and watched, so its status is left to the
    // monitor.
    if (late_error) return std::unexpected(tool_error(*late_error));
    return dump(out);
  }
};

// ---- bg_reply / bg_cancel -------------------------------------------------------------------

std::optional<protocol::CommandSender> worker_sender(BackgroundHub& hub, const std::string& task_id) {
  std::lock_guard lock(hub.senders_mu);
  auto it = hub.supervised_senders.find(task_id);
  if (it == hub.supervised_senders.end()) return std::nullopt;
  return it->second;
}

class BgReplyTool final : public BackgroundTool {
 public:
  BgReplyTool() : BackgroundTool(tools::BuiltinToolId::kBgReply) {}
  std::string input_summary(const json& input) const override { return tools::tool_member_summary(input, "task_id"); }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<BgReplyInput>(input);
    if (!parsed) return std::unexpected(tool_error("bg_reply: invalid input: " + parsed.error().to_string()));
    BgReplyInput in = std::move(*parsed);
    // Recorded before it is known whether the message can be delivered, so the caller's log also
    // holds replies that end as a noop.
    if (auto r = append_record(ctx, rec::BackgroundReplied{in.task_id, in.question_id, in.message, base::now()}); !r) {
      return std::unexpected(tool_error("session writer append: " + r.error()));
    }
    // Two different noop answers: the first for a message to a worker that can't be reached, the
    // second for a question id that no longer waits for an answer.
    const json not_reachable = {{"reason", "task_not_found_or_already_done"}, {"status", "noop"}};
    const json resolved_or_expired = {{"reason", "already_resolved_or_expired"}, {"status", "noop"}};
    auto hub_ptr = hub_of(ctx);
    if (!hub_ptr) return dump(in.question_id ? resolved_or_expired : not_reachable);
    BackgroundHub& hub = *hub_ptr;

    if (!in.question_id) {
      auto sender = worker_sender(hub, in.task_id);
      if (!sender) return dump(not_reachable);
      // A failed send has two causes. A cancelled turn is reported as cancellation, everything
      // else as a worker that is gone.
      if (!sender->send(protocol::cmd::Prompt{in.message, {}}, ctx.cancel)) {
        if (ctx.cancel.is_cancelled()) return std::unexpected(provider::AgentError::cancelled());
        return dump(not_reachable);
      }
      return dump(json{{"status", "sent"}});
    }

    const std::string& qid = *in.question_id;
    std::optional<OpenQuestion> taken;
    {
      // The open question is taken out of the mailbox under the lock and answered after it.
      // Whoever removes it settles it: the timeout path of ask_parent takes the same lock and
      // expires the question only if it is still there.
      std::lock_guard lock(hub.mailbox_mu);
      auto st = hub.sibling_states.find(in.task_id);
      if (st == hub.sibling_states.end()) return dump(resolved_or_expired);
      // The id must match, as the worker may meanwhile have asked a newer question that this
      // answer doesn't belong to.
      if (st->second.open_question && st->second.open_question->question_id == qid) {
        taken = std::move(st->second.open_question);
        st->second.open_question.reset();
      }
    }
    std::string question_text;
    if (taken) {
      // A false result means the asking call has stopped waiting although the question was still
      // in the mailbox. The answer then goes on as a late one.
      if (taken->reply.send(in.message)) return dump(json{{"status", "resolved"}});
      std::lock_guard lock(hub.mailbox_mu);
      // Since the question was removed above, ask_parent could not file it as expired, so this
      // side does. The answer is stored with it, which makes a second reply to the same id a noop.
      hub.sibling_states[in.task_id].expired_questions.push_back(
          ExpiredQuestion{qid, taken->question, in.message, taken->asked_at, base::now()});
      question_text = taken->question;
    } else {
      bool found = false;
      {
        std::lock_guard lock(hub.mailbox_mu);
        auto st = hub.sibling_states.find(in.task_id);
        if (st != hub.sibling_states.end()) {
          for (auto& e : st->second.expired_questions) {
            // Only an expired question without an answer accepts one. The first late reply fills
            // it in, and a repeated reply finds no match and returns already_resolved_or_expired.
            if (e.question_id == qid && !e.answer) {
              e.answer = in.message;
              question_text = e.question;
              found = true;
              break;
            }
          }
        }
      }
      if (!found) return dump(resolved_or_expired);
    }
    // Late delivery.
    const std::string text = "[Late answer to your earlier ask_parent question (question_id " + qid +
                             ", which timed out): \"" + question_text + "\"]\n" + in.message;
    // A late answer arrives as a new prompt, not as the tool's result, so the text repeats the
    // question and its id. Without a reachable sender the answer remains in expired_questions and
    // in the caller's log.
    if (auto sender = worker_sender(hub, in.task_id);
        sender && sender->send(protocol::cmd::Prompt{text, {}}, ctx.cancel)) {
      return dump(json{{"status", "late_reply_delivered"}});
    }
    return dump(json{{"reason",
                      "subagent already proceeded without the answer and is no longer reachable; the answer is "
                      "recorded in the task mailbox"},
                     {"status", "late_reply_recorded"}});
  }
};

class BgCancelTool final : public BackgroundTool {
 public:
  BgCancelTool() : BackgroundTool(tools::BuiltinToolId::kBgCancel) {}
  std::string input_summary(const json& input) const override { return tools::tool_member_summary(input, "task_id"); }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<BgCancelInput>(input);
    if (!parsed) return std::unexpected(tool_error("bg_cancel: invalid input: " + parsed.error().to_string()));
    const std::string task_id = parsed->task_id;
    // A first read without the lock settles unknown and finished tasks early. Tasks of another
    // mode share the same store and are reported as not found.
    auto loaded = bgfs::bg_meta_load(task_id);
    if (!loaded) return std::unexpected(tool_error("bg_cancel: read meta: " + loaded.error().message));
    if (!*loaded || (*loaded)->mode != bgfs::BgMode::kSiblingAgent) return dump(json{{"status", "not_found"}});
    if ((*loaded)->status != bgfs::BgStatus::kRunning) {
      return dump(json{{"reason", "already_terminal"}, {"status", "noop"}});
    }
    auto hub_ptr = hub_of(ctx);
    std::optional<async::CancelToken> token;
    {
      // Held until both the status and the session record are written, so that a dispatch still
      // storing its session path, or mark_failed, can't write between the read and the write.
      // Without a hub the lock stays empty.
      std::unique_lock<std::mutex> lock;
      if (hub_ptr) {
        lock = std::unique_lock(hub_ptr->mailbox_mu);
        auto st = hub_ptr->sibling_states.find(task_id);
        if (st != hub_ptr->sibling_states.end()) {
          if (st->second.terminal) return dump(json{{"reason", "already_terminal"}, {"status", "noop"}});
          // Set before the token fires, so the request is already visible in the mailbox when the
          // agent stops.
          st->second.cancel_requested = true;
          // Still empty when the task has a mailbox entry but no registered agent. The task is
          // cancelled on disk all the same, and worker_shutdown says false.
          token = st->second.shutdown;
        }
      }
      // Re-read under the lock: the monitor may have ended the task since the first read.
      auto fresh = bgfs::bg_meta_load(task_id);
      if (!fresh) return std::unexpected(tool_error("bg_cancel: read meta: " + fresh.error().message));
      if (!*fresh) return dump(json{{"status", "not_found"}});
      bgfs::BgMeta meta = std::move(**fresh);
      if (meta.status != bgfs::BgStatus::kRunning)
        return dump(json{{"reason", "already_terminal"}, {"status", "noop"}});
      const base::Instant now = base::now();
      meta.status = bgfs::BgStatus::kCancelled;
      meta.completed_at = bgfs::UtcTime{now};
      meta.outcome = bgfs::BgCancelled{};
      if (auto w = bgfs::bg_meta_write(task_id, meta); !w) {
        return std::unexpected(tool_error("bg_cancel: write meta: " + w.error().message));
      }
      if (auto r = append_record(ctx, rec::BackgroundCancelled{task_id, now}); !r) {
        return std::unexpected(tool_error("session writer append: " + r.error()));
      }
    }
    // Fired last, after the cancelled status is stored and mailbox_mu released, so whatever the
    // stop sets off can take that mutex and finds the final status.
    if (token) token->cancel();
    return dump(json{{"status", "cancelled"}, {"worker_shutdown", token.has_value()}});
  }
};

// ---- bg_status ------------------------------------------------------------------------------

json time_or_null(const std::optional<bgfs::UtcTime>& t) { return t ? json(bgfs::format_utc_z(t->at)) : json(nullptr); }
// Like its two neighbours, turns a missing value into JSON null, so the key stays present in the
// answer.
json status_or_null(const std::optional<bgfs::BgStatus>& s) {
  return s ? json(std::string(bgfs::bg_status_name(*s))) : json(nullptr);
}
json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
// Whole seconds from the dispatch to `now`, also for a finished task, where it is the age and not
// the run time. 12.9 seconds give 12; a clock set back gives 0 instead of a negative number, as
// does a missing dispatch time.
std::int64_t elapsed_sec(const bgfs::BgMeta& m, base::Instant now) {
  if (!m.dispatched_at) return 0;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - m.dispatched_at->at).count());
}
// Whatever is neither completed nor cancelled is read as failed. std::get throws for another
// alternative, so a new outcome type needs its own branch before the last line.
json outcome_json(const bgfs::BgOutcome& o) {
  if (std::holds_alternative<bgfs::BgCompleted>(o)) return json{{"kind", "completed"}};
  if (std::holds_alternative<bgfs::BgCancelled>(o)) return json{{"kind", "cancelled"}};
  return json{{"kind", "failed"}, {"error", std::get<bgfs::BgFailed>(o).error}};
}

// Returns the latest worker events from its session log, oldest first, with two limits: the last
// 80 records are kept, and of the events among them the last 20. An event older than those 80
// records is left out even when fewer than 20 remain. A missing path or unreadable file gives an
// empty array.
json recent_events(const std::optional<fs::path>& log) {
  json events = json::array();
  if (!log) return events;
  std::ifstream in(*log, std::ios::binary);
  if (!in) return events;
  std::deque<session::SessionRecord> kept;
  while (auto r = prompt::session_record_iter_next(in)) {
    kept.push_back(std::move(*r));
    // The whole file is read, but at most 80 records stay in memory after each step.
    if (kept.size() > 80) kept.pop_front();
  }
  // Tells a real read error from the ordinary end of the file, which does not set badbit. After an
  // error no partial list is returned.
  if (in.bad()) return events;
  std::vector<json> out;
  for (const auto& r : kept) {
    if (const auto* p = std::get_if<rec::BackgroundProgress>(&r)) {
      out.push_back({{"kind", "progress"}, {"at", bgfs::format_utc_z(p->at)}, {"note", p->note}});
    } else if (const auto* q = std::get_if<rec::BackgroundQuestion>(&r)) {
      out.push_back({{"kind", "question"},
                     {"at", bgfs::format_utc_z(q->at)},
                     {"question_id", q->question_id},
                     {"question", q->question}});
    } else if (const auto* rp = std::get_if<rec::BackgroundReplied>(&r)) {
      out.push_back({{"kind", "replied"},
                     {"at", bgfs::format_utc_z(rp->at)},
                     {"question_id", opt_text(rp->question_id)},
                     {"message", rp->message}});
    } else if (const auto* d = std::get_if<rec::BackgroundDone>(&r)) {
      out.push_back({{"kind", "done"}, {"at", bgfs::format_utc_z(d->at)}, {"summary", d->summary}});
    }
  }
  // With 25 events `from` is 5, so events 5 to 24 are returned. With 20 or fewer it is 0.
  const std::size_t from = out.size() > 20 ? out.size() - 20 : 0;
  for (std::size_t i = from; i < out.size(); ++i) events.push_back(std::move(out[i]));
  return events;
}

// Newest dispatch first, then tasks without a dispatch time. Equal times, or two missing ones,
// fall back to the larger id first, so the order doesn't depend on how the directory was read.
bool task_order_before(const std::pair<std::string, bgfs::BgMeta>& a, const std::pair<std::string, bgfs::BgMeta>& b) {
  const auto& ta = a.second.dispatched_at;
  const auto& tb = b.second.dispatched_at;
  if (ta && tb && ta->at != tb->at) return ta->at > tb->at;
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  return a.first > b.first;
}

class BgStatusTool final : public BackgroundTool {
 public:
  BgStatusTool() : BackgroundTool(tools::BuiltinToolId::kBgStatus) {}
  std::string input_summary(const json& input) const override {
    if (input.is_object()) {
      auto it = input.find("task_id");
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
  }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<BgStatusInput>(input);
    if (!parsed) return std::unexpected(tool_error("bg_status: invalid input: " + parsed.error().to_string()));
    const base::Instant now = base::now();
    if (parsed->task_id) return one(*parsed->task_id, now);
    return list(ctx, now);
  }

 private:
  static ToolCallText one(const std::string& task_id, base::Instant now) {
    auto loaded = bgfs::bg_meta_load(task_id);
    if (!loaded) return std::unexpected(tool_error("bg_status: read meta: " + loaded.error().message));
    if (!*loaded || (*loaded)->mode != bgfs::BgMode::kSiblingAgent) return dump(json{{"error", "not_found"}});
    const bgfs::BgMeta& m = **loaded;
    // Tasks that report on their own get a short refusal with status and elapsed time, to keep the
    // model from polling. Comparing an empty optional with a value is false, so `*m.source` below
    // is reached only with a source set.
    if (m.source == bgfs::BgSource::kDispatchSupervised || m.source == bgfs::BgSource::kDispatchAgent) {
      return dump(
          json{{"error", "do_not_poll"},
               {"message",
                std::string(bgfs::bg_source_name(*m.source)) +
                    " tasks are push-driven. Progress notes update the task snapshot, completions wake the parent "
                    "automatically, and subtask questions either wake you (audience=parent \u2014 fix the problem "
                    "and answer with bg_reply(question_id=\u2026)) or go straight to the user (audience=user). The "
                    "task list (bg_status with no task_id) shows status. Do not call bg_status(task_id=...) on "
                    "this task."},
               {"current_status", status_or_null(m.status)},
               {"elapsed_sec", elapsed_sec(m, now)},
               {"outcome_summary", opt_text(m.result_summary)}});
    }
    return dump(json{{"task_id", task_id},
                     {"label", opt_text(m.label)},
                     {"prompt", opt_text(m.prompt)},
                     {"source", m.source ? json(std::string(bgfs::bg_source_name(*m.source))) : json(nullptr)},
                     {"status", status_or_null(m.status)},
                     {"dispatched_at", time_or_null(m.dispatched_at)},
                     {"completed_at", time_or_null(m.completed_at)},
                     {"outcome", m.outcome ? outcome_json(*m.outcome) : json(nullptr)},
                     {"result_summary", opt_text(m.result_summary)},
                     {"recent_events", recent_events(m.session_path)}});
  }

  static ToolCallText list(const ToolContext& ctx, base::Instant now) {
    // The same conversion a dispatch applies to its cwd, since the two are compared as plain
    // strings below. Tasks started from other directories are left out.
    const std::string key = cwd_text(ctx.working_dir);
    const auto scan_error = [&](const std::string& e) {
      return std::unexpected(tool_error("bg_status: scan " + ctx.working_dir.string() + ": " + e));
    };
    auto root = bgfs::bg_root_dir();
    if (!root) return scan_error(root.error().message);
    std::vector<std::pair<std::string, bgfs::BgMeta>> tasks;
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    // A root that does not exist yet means that there are no tasks, and the loop below is skipped.
    // Other errors are reported.
    if (ec && ec != std::errc::no_such_file_or_directory) return scan_error(ec.message());
    // An error while advancing ends the loop, and the tasks read up to then are still listed.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      // The directory name serves as task id, so symlinks and plain files are passed over.
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
      const std::string id = it->path().filename().string();
      auto meta = bgfs::bg_meta_read(it->path() / "meta.json");
      if (!meta) {
        // One broken record must not hide every other task.
        if (meta.error().kind != bgfs::BgIoError::Kind::kNotFound) {
          // A directory without meta.json is skipped silently; other read errors leave this
          // warning.
          TEVRA_WARN(kFsTarget, "skipping unreadable background task metadata", log::str("task_id", id),
                     log::str("e", meta.error().message));
        }
        continue;
      }
      if (meta->mode == bgfs::BgMode::kSiblingAgent && meta->cwd == key) tasks.emplace_back(id, std::move(*meta));
    }
    std::stable_sort(tasks.begin(), tasks.end(), task_order_before);
    json list = json::array();
    bool running = false;
    for (const auto& [id, m] : tasks) {
      // One running task is enough to add the hint that tells the model to end its turn instead of
      // polling.
      if (m.status == bgfs::BgStatus::kRunning) running = true;
      list.push_back({{"task_id", id},
                      {"label", opt_text(m.label)},
                      {"status", status_or_null(m.status)},
                      {"dispatched_at", time_or_null(m.dispatched_at)},
                      {"elapsed_sec", elapsed_sec(m, now)}});
    }
    json out = {{"tasks", std::move(list)}};
    if (running) {
      out["hint"] =
          "Task(s) still running. They are push-based: progress updates the bg snapshot, completion wakes you "
          "automatically, and subagent questions wake you or go to the user. Do NOT call bg_status in a loop to wait "
          "\u2014 END YOUR TURN; a new turn starts when there is something to act on.";
    }
    return dump(out);
  }
};

// ---- worker tools ---------------------------------------------------------------------------

std::expected<std::string, provider::AgentError> worker_task_id(const ToolContext& ctx, std::string_view tool) {
  // The context's own task id is what tells a background worker from the main agent. The worker
  // tools have no task to report on without it.
  if (!ctx.own_background_task_id) {
    return std::unexpected(tool_error(std::string(tool) + ": not available in main-agent context"));
  }
  return *ctx.own_background_task_id;
}

class ReportProgressTool final : public BackgroundTool {
 public:
  ReportProgressTool() : BackgroundTool(tools::BuiltinToolId::kReportProgress) {}
  std::string input_summary(const json& input) const override { return tools::tool_member_summary(input, "note"); }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<ReportProgressInput>(input);
    if (!parsed) return std::unexpected(tool_error("report_progress: invalid input: " + parsed.error().to_string()));
    auto task_id = worker_task_id(ctx, "report_progress");
    if (!task_id) return std::unexpected(task_id.error());
    // The log comes first: if the append fails, neither the mailbox nor the event stream shows a
    // note that was not recorded.
    if (auto r = append_record(ctx, rec::BackgroundProgress{*task_id, parsed->note, base::now()}); !r) {
      return std::unexpected(tool_error("report_progress: session write: " + r.error()));
    }
    if (auto hub = hub_of(ctx)) {
      std::lock_guard lock(hub->mailbox_mu);
      // Keeps the latest note only, and creates the mailbox entry if there is none yet. Earlier
      // notes remain in the session log.
      hub->sibling_states[*task_id].latest_progress = parsed->note;
    }
    (void)protocol::agent_event_send(ctx.events, protocol::ev::SubagentProgress{*task_id, parsed->note});
    return dump(json{{"status", "logged"}});
  }
};

// Returned as an ordinary answer, not as an error, so the worker goes on with its turn after a
// timeout. Both audiences use it.
constexpr std::string_view kTimeoutAnswer =
    "no reply within timeout; proceed with best judgement (a late answer may still arrive as a follow-up user "
    "message)";

// Blocks the worker until a reply, the deadline or a cancellation. For the parent the question
// waits in the mailbox for bg_reply; for the user it travels as an event that carries the reply
// channel itself.
class AskParentTool final : public BackgroundTool {
 public:
  AskParentTool() : BackgroundTool(tools::BuiltinToolId::kAskParent) {}
  std::string input_summary(const json& input) const override { return tools::tool_member_summary(input, "question"); }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<AskParentInput>(input);
    if (!parsed) return std::unexpected(tool_error("ask_parent: invalid input: " + parsed.error().to_string()));
    auto task_id_r = worker_task_id(ctx, "ask_parent");
    if (!task_id_r) return std::unexpected(task_id_r.error());
    const std::string task_id = *task_id_r;
    const std::string& question = parsed->question;
    const base::Instant asked_at = base::now();
    // The id is what bg_reply has to name. It is also the key of the in-flight entry and of the
    // expired question.
    const std::string qid = task_log::task_log_new_task_id(asked_at);
    if (auto r = append_record(ctx, rec::BackgroundQuestion{task_id, qid, question, asked_at}); !r) {
      return std::unexpected(tool_error("ask_parent: session write: " + r.error()));
    }
    auto hub = hub_of(ctx);
    auto local = std::make_shared<BackgroundHub>();  // a worker without a hub still answers
    BackgroundHub& h = hub ? *hub : *local;
    {
      std::lock_guard lock(h.mailbox_mu);
      h.sibling_states[task_id].asks_in_flight[qid] = asked_at;
    }
    // However the call ends, its question stops counting as in flight.
    struct InFlight {
      // Holds references to the hub and to locals declared earlier in the call. Those are
      // destroyed after this object, so they are still valid in the destructor.
      BackgroundHub& h;
      const std::string& task_id;
      const std::string& qid;
      ~InFlight() {
        std::lock_guard lock(h.mailbox_mu);
        // Looks the entry up with find instead of operator[], so that a mailbox already erased, as
        // bg_done does, is not created again.
        auto st = h.sibling_states.find(task_id);
        if (st != h.sibling_states.end()) st->second.asks_in_flight.erase(qid);
      }
    } in_flight{h, task_id, qid};

    const auto timeout = ask_parent_timeout(std::getenv("TEVRA_ASK_PARENT_TIMEOUT_SECS"), h.ask_parent_default_timeout);
    // Fixed before the question is published, so the time spent on reaching the parent or the user
    // counts towards the timeout.
    const async::Deadline deadline = h.clock->after(timeout);
    std::string answer;
    if (parsed->audience == Audience::kParent && h.parent_questions_refused) {
      // Nobody will answer: the question is refused at once, as a permission ask is.
      answer = *h.parent_questions_refused;
    } else if (parsed->audience == Audience::kParent) {
      // The sender goes into the mailbox and the receiver stays here, so bg_reply can answer from
      // another thread by taking the sender out.
      async::OneShot<std::string> slot;
      {
        std::lock_guard lock(h.mailbox_mu);
        // Published before the parent is woken, so an immediate bg_reply finds it. A task has room
        // for one open question: a second ask to the parent replaces the first.
        h.sibling_states[task_id].open_question = OpenQuestion{qid, question, std::move(slot.sender), asked_at};
      }
      bool woke = false;
      if (auto sender = h.parent_commands->get()) {
        protocol::BackgroundEvent event{protocol::BackgroundEvent::Kind::kQuestion, task_id, question, qid};
        // try_send does not wait for room in the queue. If the parent can't be woken, the question
        // stays open in the mailbox and the call waits for a reply all the same.
        woke = sender->try_send(protocol::cmd::BackgroundWake{std::move(event), question}).has_value();
        if (!woke) TEVRA_DEBUG(kCommTarget, "ask_parent: failed to wake parent (will fall back to snapshot)");
      }
      auto reply = slot.receiver.recv(deadline, ctx.cancel);
      if (reply) {
        answer = std::move(*reply);
      } else if (reply.error() == async::AsyncError::kTimedOut) {
        std::lock_guard lock(h.mailbox_mu);
        SiblingState& s = h.sibling_states[task_id];
        // The id check covers a reply that arrives just as the time runs out. If bg_reply has
        // already taken the question, its send fails and it files the expired entry itself, so the
        // question is not filed twice.
        if (s.open_question && s.open_question->question_id == qid) {
          s.open_question.reset();
          // The empty answer marks the question as still open to a late reply, which bg_reply
          // fills in and delivers as a prompt.
          s.expired_questions.push_back(ExpiredQuestion{qid, question, std::nullopt, asked_at, base::now()});
        }
        answer = std::string(kTimeoutAnswer);
      } else if (reply.error() == async::AsyncError::kCancelled) {
        std::lock_guard lock(h.mailbox_mu);
        auto st = h.sibling_states.find(task_id);
        // A cancelled ask is withdrawn without an expired entry, so a later bg_reply to this id
        // gets already_resolved_or_expired.
        if (st != h.sibling_states.end() && st->second.open_question && st->second.open_question->question_id == qid) {
          st->second.open_question.reset();
        }
        return std::unexpected(provider::AgentError::cancelled());
      } else {
        answer = "question channel closed";
      }
    } else {
      // This question does not enter open_question, so bg_reply can't answer it while it waits. It
      // can do so after a timeout, through the expired entry made below.
      async::OneShot<protocol::UserQuestionReply> slot;
      protocol::UserQuestionRequest request{qid, {protocol::UserQuestion{question, "子任务提问", false, {}}}};
      (void)protocol::agent_event_send(ctx.events,
                                       protocol::ev::UserQuestionAsk{std::move(request), std::move(slot.sender)});
      auto reply = slot.receiver.recv(deadline, ctx.cancel);
      const std::string fallback = "no answer (cancelled or timed out); proceed with best judgement";
      if (reply) {
        // The fallback stands unless the reply holds something usable. Free text that isn't blank
        // comes first, then the selected options: a free text of two spaces with A and B selected
        // gives "A, B".
        answer = fallback;
        if (!reply->cancelled && !reply->answers.empty()) {
          const auto& a = reply->answers.front();
          if (a.free_text && !base::trim_ws(*a.free_text).empty()) {
            answer = *a.free_text;
          } else if (!a.selected.empty()) {
            answer = base::join(std::span<const std::string>(a.selected), ", ");
          }
        }
      } else if (reply.error() == async::AsyncError::kTimedOut) {
        std::lock_guard lock(h.mailbox_mu);
        // Filed so that an answer given after the deadline can still reach the worker through
        // bg_reply.
        h.sibling_states[task_id].expired_questions.push_back(
            ExpiredQuestion{qid, question, std::nullopt, asked_at, base::now()});
        answer = std::string(kTimeoutAnswer);
      } else if (reply.error() == async::AsyncError::kCancelled) {
        return std::unexpected(provider::AgentError::cancelled());
      } else {
        answer = fallback;
      }
    }
    return dump(json{{"answer", answer}});
  }
};

class BgDoneTool final : public BackgroundTool {
 public:
  BgDoneTool() : BackgroundTool(tools::BuiltinToolId::kBgDone) {}
  std::string input_summary(const json& input) const override { return tools::tool_member_summary(input, "summary"); }

  ToolCallText call(json input, const ToolContext& ctx) const override {
    auto parsed = tevra::json::read_json_value<BgDoneInput>(input);
    if (!parsed) return std::unexpected(tool_error("bg_done: invalid input: " + parsed.error().to_string()));
    auto task_id = worker_task_id(ctx, "bg_done");
    if (!task_id) return std::unexpected(task_id.error());
    // The summary must be in the worker's log before the hub forgets the task; a failed append
    // leaves the hub untouched and returns an error.
    if (auto r = append_record(ctx, rec::BackgroundDone{*task_id, parsed->summary, base::now()}); !r) {
      return std::unexpected(tool_error("bg_done: session write: " + r.error()));
    }
    if (auto hub = hub_of(ctx)) {
      // Raised before the sender and the mailbox go. The metadata on disk is not changed by this
      // tool, so the task reads as running there until something else stores a final status.
      hub_stop_flag(*hub, *task_id)->store(true);
      {
        // From here on bg_reply finds no sender for the task. The two mutexes are taken one after
        // the other, not nested, so this adds no lock order to respect.
        std::lock_guard lock(hub->senders_mu);
        hub->supervised_senders.erase(*task_id);
      }
      std::lock_guard lock(hub->mailbox_mu);
      // Removing the mailbox and storing the summary happen under one lock, so another thread
      // holding it sees either the live mailbox or the summary. The task also stops counting
      // towards the limit.
      hub->sibling_states.erase(*task_id);
      hub->done_summaries.insert_or_assign(*task_id, parsed->summary);
    }
    return dump(json{{"status", "done"}});
  }
};

// Picks the records a worker writes about itself. Dispatches, replies and cancellations are
// missing because those tools append them to their caller's own log.
bool mirrored_kind(const session::SessionRecord& r) {
  return std::holds_alternative<rec::BackgroundProgress>(r) || std::holds_alternative<rec::BackgroundQuestion>(r) ||
         std::holds_alternative<rec::BackgroundDone>(r);
}

}  // namespace

// Builds a fresh tool for one of the seven names handled here, and returns null for unknown names
// as well as for other built-in tools.
tools::ToolHandle make_background_tool(std::string_view name) {
  std::optional<tools::BuiltinToolId> id = tools::builtin_tool_id(name);
  if (!id) return nullptr;
  using enum tools::BuiltinToolId;
  switch (*id) {
    case kDispatch: return std::make_shared<DispatchTool>();
    case kBgReply: return std::make_shared<BgReplyTool>();
    case kBgCancel: return std::make_shared<BgCancelTool>();
    case kBgStatus: return std::make_shared<BgStatusTool>();
    case kBgDone: return std::make_shared<BgDoneTool>();
    case kAskParent: return std::make_shared<AskParentTool>();
    case kReportProgress: return std::make_shared<ReportProgressTool>();
    default: return nullptr;  // the composition of core/agent/builtin makes the others
  }
}

// The three tools a worker reports with. They refuse to run unless the context carries the
// worker's own task id.
std::vector<tools::ToolHandle> make_worker_tools() {
  std::vector<tools::ToolHandle> out;
  for (tools::BuiltinToolId id :
       {tools::BuiltinToolId::kReportProgress, tools::BuiltinToolId::kAskParent, tools::BuiltinToolId::kBgDone}) {
    out.push_back(make_background_tool(tools::builtin_tool_name(id)));
  }
  return out;
}

// Puts the background tools in front of another provider. A name found here hides the same name in
// `inner`, and an empty `inner` gives null for the rest.
tools::ToolProvider background_tool_provider(tools::ToolProvider inner) {
  // Built once and shared by the copies of the returned function, so repeated lookups give the
  // same tool object. std::less<> lets the map be searched with a string_view without making a
  // string.
  auto own = std::make_shared<std::map<std::string, tools::ToolHandle, std::less<>>>();
  for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) {
    // Ids of other built-in tools give null and are skipped. std::move is a mere cast here, so `t`
    // is still valid when its name is read for the key.
    if (tools::ToolHandle t = make_background_tool(tools::builtin_tool_name(id))) (*own)[t->name()] = std::move(t);
  }
  return [own, inner = std::move(inner)](std::string_view name) -> tools::ToolHandle {
    if (auto it = own->find(name); it != own->end()) return it->second;
    return inner ? inner(name) : nullptr;
  };
}

std::vector<std::string> unfinished_siblings(const tools::ToolContext& context) {
  std::vector<std::string> out;
  auto hub = hub_of(context);
  if (!hub) return out;
  std::lock_guard lock(hub->mailbox_mu);
  for (const auto& [id, s] : hub->sibling_states) {
    // A token shows that an agent was spawned, and no terminal value that its end is not noted
    // yet. An entry created by a worker's note alone has no token and is left out.
    if (s.shutdown && !s.terminal) out.push_back(id);
  }
  return out;
}

// Reads a whole number of seconds, with one optional plus sign. "+90" gives 90 seconds and "0" an
// immediate timeout; an empty text, "-5", "1.5" or "90s" gives the fallback.
std::chrono::milliseconds ask_parent_timeout(const char* env_value, std::chrono::milliseconds fallback) {
  if (env_value == nullptr) return fallback;
  std::string_view v(env_value);
  if (v.starts_with('+')) v.remove_prefix(1);
  // Nineteen digits at most, counted without the plus sign, so the sum below can't overflow: the
  // largest such number is still under the limit of 64 unsigned bits.
  if (v.empty() || v.size() > 19) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Capped at 3,153,600,000 seconds, a hundred years of 365 days, which still fits when converted
  // to milliseconds.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(n, 100ULL * 365 * 86400)));
}

// Copies the new records of a worker's log to the parent. The cursor holds the byte offset behind
// the last finished line, so the next pass goes on from there; a file that doesn't exist yet
// leaves it unchanged.
void mirror_pass(const fs::path& worker_log, session::SharedSessionWriter& parent, MirrorCursor& cursor) {
  std::ifstream in(worker_log, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(cursor.offset));
  if (!in) return;
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = rest.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written waits for its end
    const std::string_view line(rest.data() + pos, nl - pos);
    // Lines that don't parse, or are of another kind, are passed over and the cursor moves on, so
    // one bad line doesn't hold up those after it.
    auto record = session::session_record_parse_line(line);
    if (record && mirrored_kind(*record)) {
      if (!parent.append(*record)) return;  // retried from this line on the next pass
    }
    pos = nl + 1;
    // The extra 1 is the newline. With the cursor at 10 and "aaa\nbb" left, the first line moves
    // it to 14, and "bb" is read again once its newline has arrived.
    cursor.offset += line.size() + 1;
  }
}

void start_worker_log_mirror(std::shared_ptr<BackgroundHub> hub, std::string task_id, fs::path worker_log,
                             std::shared_ptr<session::SharedSessionWriter> parent) {
  // An agent without a session log has nowhere to copy the notes to.
  if (!parent) return;
  // Taken before `hub` is moved into the call below. The thread's body uses this plain pointer, so
  // the hub handed over there must stay alive until the body returns.
  BackgroundHub* h = hub.get();
  // Without a thread for it only the copies of the worker's notes are lost (the warning says so).
  (void)start_watcher_thread(
      std::move(hub), "bg-mirror",
      [h, task_id = std::move(task_id), worker_log = std::move(worker_log), parent = std::move(parent)] {
        // The limit counts passes in a row without readable metadata. Finding it once sets the
        // count back to 0, so a short gap doesn't end the mirror, but a task whose record is gone
        // does not keep the thread for ever.
        constexpr int kMissingPassLimit = 50;
        MirrorCursor cursor;
        int missing = 0;
        // No one cancels this token, so the sleep can't be cut short and the thread ends through
        // the checks in the loop.
        const async::CancelToken never;
        for (;;) {
          mirror_pass(worker_log, *parent, cursor);
          bool ended = false;
          auto meta = bgfs::bg_meta_load(task_id);
          if (!meta || !*meta) {
            ended = ++missing >= kMissingPassLimit;
          } else {
            missing = 0;
            ended = (*meta)->status && *(*meta)->status != bgfs::BgStatus::kRunning;
          }
          if (!ended) {
            std::lock_guard lock(h->mailbox_mu);
            auto st = h->sibling_states.find(task_id);
            // The mailbox may note the end while the metadata still says running. A missing entry
            // does not count as ended, since bg_done erases it before the final status is on disk.
            ended = st != h->sibling_states.end() && st->second.terminal.has_value();
          }
          if (ended) {
            // The worker may have written its last lines between the pass at the top of the loop
            // and the check that saw the end, so one more pass collects them.
            mirror_pass(worker_log, *parent, cursor);
            return;
          }
          (void)h->poll_clock->sleep_for(h->mirror_interval, never);
        }
      });
}

}  // namespace tevra::agent::background
