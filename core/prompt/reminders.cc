#include "core/prompt/reminders.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/discovery/tokens.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/session/writer.h"

namespace tevra::prompt {

namespace pb = provider::block;
using background::BgMeta;
using background::BgSource;
using background::BgStatus;

const std::string_view kTodoInstructions =
    "\nUse task_update with the IDs above to mark items in_progress/completed in real time. Work top-to-bottom by "
    "default: the numbering is the execution order, so start with the first unblocked non-completed item. Items "
    "marked [blocked by …] are waiting on other items — skip them without explanation; the dependency is the reason. "
    "Any other skip still requires you to briefly state the reason in your reply.";

// Added by ephemeral_context_text for as long as plan_mode is set. It only instructs the model;
// nothing in this code enforces the tool limits it describes.
const std::string_view kPlanModeReminder =
    "你正处于 PLAN MODE（计划模式）。\n\n"
    "此模式下只能使用只读工具：内置的只读工具（如 `read_file`、`glob`、`grep`、`list_dir`、`skill`）、`ask_user`，"
    "以及声明了 `readOnlyHint=true` 的 MCP 工具。有副作用的工具一律不可用。\n\n"
    "在给出任何计划之前：\n"
    "1. 先找出请求中的歧义和决策点，每一个都通过 `ask_user` 提问——每次调用只问一个聚焦的问题，绝不要用普通文本提问。\n"
    "2. 把提问的理由写进问题里；给每个选项写上说明：它是什么、什么时候适用、代价是什么、是否是常见的默认选择。\n"
    "3. 选项之间不互斥时，设置 `multiSelect: true`。\n"
    "4. 开放式问题也通过 `ask_user` 提出，并给出可能的候选项（用户可以输入其他答案）。\n"
    "5. 根据前面的回答调整后续的问题。\n\n"
    "硬性规则：在收到回答之前，不做任何假设，不填任何默认值，不调用 `exit_plan_mode`，也不开始任何实现。\n\n"
    "问题澄清之后，用只读工具调研，然后通过 `exit_plan_mode` 提交计划，等待用户批准。\n\n"
    "这份指引优先于“尽量少用 `ask_user`”之类的一般性建议。如果请求确实毫无歧义，就不需要提问，直接调研并提交计划。";

// Ends with a blank line so that the first skill line can follow directly. Its length counts
// toward the listing budget, so a longer header leaves less room for descriptions.
const std::string_view kSkillListingHeader =
    "The following skills are available for use with the Skill tool.\n"
    "\n"
    "Selection rules — apply BEFORE invoking:\n"
    "1. A URL or keyword often matches multiple skills (e.g. a wiki URL may route to either a structure-management "
    "skill or a content-reading skill). Compare 2-3 candidate descriptions before picking.\n"
    "2. When given a URL or token, prefer the skill that reads/edits CONTENT over the skill that manages STRUCTURE.\n"
    "3. If the matching skill's flow needs a new auth scope or credential, first check whether a sibling skill "
    "achieves the same goal without it.\n"
    "4. When two skills look equally plausible, ask the user instead of guessing.\n"
    "\n";

// ---- text forms ------------------------------------------------------------------------------

std::string format_task_age(std::int64_t s) {
  // A dispatch time later than the current clock gives a negative age, which is shown as 0s.
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  // A zero remainder is left out: 125 gives "2m5s" and 120 gives "2m".
  if (s < 3600) return s % 60 ? fmt::format("{}m{}s", s / 60, s % 60) : fmt::format("{}m", s / 60);
  // From one hour on, seconds are dropped, not rounded: 3725 gives "1h2m" and 3659 gives "1h".
  const std::int64_t m = (s % 3600) / 60;
  return m ? fmt::format("{}h{}m", s / 3600, m) : fmt::format("{}h", s / 3600);
}

// Works in three steps: each run of white space becomes one space, the text is cut to n
// characters, then double quotes are escaped. The result can be longer than n, since the ellipsis
// and the backslashes come on top. With n = 3, the text a "b" becomes a \"… in the end.
std::string quote_one_line_truncated(std::string_view text, std::size_t n) {
  std::string collapsed;
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto step = base::utf8_decode_at(text, pos);
    // A step of at least one byte keeps the loop moving even if the decoder reports a length of
    // zero.
    const std::size_t len = std::max<std::size_t>(step.length, 1);
    if (base::is_unicode_white_space(step.scalar)) {
      if (!in_space) collapsed += ' ';
      in_space = true;
    } else {
      collapsed.append(text, pos, len);
      in_space = false;
    }
    pos += len;
  }
  std::string cut;
  // Counted after collapsing, in characters and not bytes, so a run of blanks uses up only one of
  // the n.
  if (base::utf8_count(collapsed) > n) {
    std::size_t p = 0;
    for (std::size_t i = 0; i < n; ++i) p += std::max<std::size_t>(base::utf8_decode_at(collapsed, p).length, 1);
    cut = collapsed.substr(0, p) + "…";
  } else {
    cut = std::move(collapsed);
  }
  // Escaping comes last so that the cut cannot fall between a backslash and its quote.
  return base::replace_all(cut, "\"", "\\\"");
}

// Turns each run of line breaks into one space, so "a\r\n\r\nb" becomes "a b". Other white space
// is kept, and nothing is cut. Going byte by byte is fine for UTF-8, where these two values do not
// occur inside a longer character.
std::string flatten_newlines(std::string_view text) {
  std::string out;
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out += ' ';
      in_break = true;
    } else {
      out += c;
      in_break = false;
    }
  }
  return out;
}

namespace {

// The limit n applies to the inner text, before the quotes are added.
std::string quoted(std::string_view text, std::size_t n) { return "\"" + quote_one_line_truncated(text, n) + "\""; }

// The first `n` characters.
std::string_view prefix_chars(std::string_view text, std::size_t n) {
  // Finds the byte offset after n characters, or the end of a shorter text. The result is a view
  // into the argument, so the caller must keep that text alive.
  std::size_t p = 0;
  for (std::size_t i = 0; i < n && p < text.size(); ++i)
    p += std::max<std::size_t>(base::utf8_decode_at(text, p).length, 1);
  return text.substr(0, p);
}

// Adds the ellipsis only if something was dropped, so a cut result has n + 1 characters. Unlike
// quote_one_line_truncated it neither collapses white space nor escapes quotes.
std::string cut_chars(std::string_view text, std::size_t n) {
  std::string_view head = prefix_chars(text, n);
  return head.size() < text.size() ? std::string(head) + "…" : std::string(text);
}

// A task without a recorded source is shown as sent to the background with Ctrl-B. The return
// after the switch serves values outside the enumerators.
std::string_view source_label(const std::optional<BgSource>& s) {
  if (!s) return "Ctrl-B";
  switch (*s) {
    case BgSource::kCtrlB: return "Ctrl-B";
    case BgSource::kDispatchBg: return "dispatch_bg";
    case BgSource::kDispatchSupervised: return "dispatch_supervised";
    case BgSource::kDispatchAgent: return "dispatch_agent";
  }
  return "Ctrl-B";
}

// A missing status reads as running, which matches the age filter in background_tasks_reminder,
// where such a task does not expire.
std::string_view status_label(const std::optional<BgStatus>& s) {
  if (!s) return "running";
  switch (*s) {
    case BgStatus::kRunning: return "running";
    case BgStatus::kCompleted: return "completed";
    case BgStatus::kCancelled: return "cancelled";
    case BgStatus::kFailed: return "failed";
  }
  return "running";
}

}  // namespace

// ---- background tasks ------------------------------------------------------------------------

std::optional<Message> background_tasks_reminder(const fs::path& session_log, const BackgroundTaskAccess& access,
                                                 base::Instant now, const std::set<std::string>& to_load) {
  // A deferred tool is refused until tool_search loads it: the reminder says how, once per tool.
  const auto load_hint = [&](std::string_view tool) -> std::string {
    if (!to_load.contains(std::string(tool))) return {};
    return fmt::format(" {0} is not loaded yet: load it first with tool_search(query=\"select:{0}\").", tool);
  };
  const BgMailboxView mail = access.mailbox();
  std::vector<std::pair<std::string, BgMeta>> tasks;
  if (auto listed = access.session_tasks(session_log)) {
    tasks = std::move(*listed);
  } else {
    // A failed scan is logged and not passed on: the notices and questions from the mailbox still
    // reach the model, just without the task list.
    TEVRA_WARN(log::targets::kCoreAgentBgSnapshot, "failed to scan sibling background tasks",
               log::str("path", session_log.native()), log::str("err", listed.error()));
  }
  // Running tasks stay whatever their age; finished ones drop out after 30 minutes. The comparison
  // is strict, so a task that ended exactly 1800 seconds ago is still shown.
  std::erase_if(tasks, [&](const auto& t) {
    const BgMeta& m = t.second;
    if (!m.status || *m.status == BgStatus::kRunning) return false;
    // The age counts from completion, or from dispatch if no completion time was recorded. A
    // finished task with neither time cannot be aged and is dropped.
    const auto& ref = m.completed_at ? m.completed_at : m.dispatched_at;
    if (!ref) return true;
    return now - ref->at > std::chrono::seconds(1800);
  });
  // Newest dispatch first. Tasks without a dispatch time get the smallest instant and so sort
  // last, and equal times are ordered by id so the list does not change between calls.
  std::stable_sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    const auto ta = a.second.dispatched_at ? a.second.dispatched_at->at : base::Instant::min();
    const auto tb = b.second.dispatched_at ? b.second.dispatched_at->at : base::Instant::min();
    if (ta != tb) return ta > tb;
    return a.first > b.first;
  });
  // Must follow the sort, so that the five kept are the latest dispatched. Status plays no part in
  // this cut.
  if (tasks.size() > 5) tasks.resize(5);
  // The fixed help lines below are not a reason to send a message on their own.
  if (mail.notices.empty() && mail.open_questions.empty() && tasks.empty()) return std::nullopt;

  std::vector<std::string> lines;
  for (const auto& n : mail.notices) {
    // The newline is part of the optional piece, so a notice without a result leaves no empty line
    // between the tags.
    std::string result = n.result ? "\n<result>" + quote_one_line_truncated(*n.result, 400) + "</result>" : "";
    lines.push_back(fmt::format(
        "<task-notification>\n<task-id>{}</task-id>\n<status>{}</status>\n<summary>{}</summary>{}\n</task-notification>",
        n.task_id, n.status, n.summary, result));
  }
  // These come from the mailbox itself, so a question is announced even if its task did not make
  // the list of five.
  for (const auto& [task_id, q] : mail.open_questions) {
    lines.push_back(fmt::format(
        "<task-notification>\n<task-id>{}</task-id>\n<status>blocked</status>\n<question-id>{}</question-id>\n"
        "<question>{}</question>\n</task-notification>",
        task_id, q.question_id, quote_one_line_truncated(q.question, 400)));
  }
  if (!lines.empty()) lines.emplace_back();
  bool any_open = false;
  bool any_timed_out = false;
  if (!tasks.empty()) {
    lines.emplace_back("You have dispatched the following background tasks. Consider their context when responding.");
    lines.emplace_back();
    for (const auto& [id, m] : tasks) {
      // Without a dispatch time the age falls back to zero and the line reads "0s ago".
      const std::int64_t age = m.dispatched_at
                                   ? std::chrono::duration_cast<std::chrono::seconds>(now - m.dispatched_at->at).count()
                                   : 0;
      lines.push_back(
          fmt::format("- task#{} ({}, {} ago)", cut_chars(id, 10), source_label(m.source), format_task_age(age)));
      lines.push_back("  why: " + quoted(m.prompt.value_or(""), 160));
      lines.push_back(fmt::format("  status: {}", status_label(m.status)));
      // A summary is printed only for completed and failed tasks; a running or cancelled one shows
      // its status alone.
      if (m.status && (*m.status == BgStatus::kCompleted || *m.status == BgStatus::kFailed) && m.result_summary) {
        lines.push_back("  result: " + quoted(*m.result_summary, 200));
      }
      // Mailbox state is looked up only for supervised and named-agent tasks. For the other
      // sources an entry under the same id would be ignored.
      const bool supervised = m.source &&
                              (*m.source == BgSource::kDispatchSupervised || *m.source == BgSource::kDispatchAgent);
      auto state = mail.tasks.find(id);
      if (supervised && state != mail.tasks.end()) {
        const BgTaskMailState& s = state->second;
        if (s.progress) lines.push_back("  progress: " + quoted(*s.progress, 160));
        if (s.open_question) {
          // This flag and any_timed_out are set only by tasks that are listed, and they decide
          // which reply instructions follow the list.
          any_open = true;
          lines.push_back(fmt::format("  open_question [qid={}]: ", s.open_question->question_id) +
                          quoted(s.open_question->question, 160));
        }
        for (const auto& q : s.timed_out) {
          any_timed_out = true;
          lines.push_back(fmt::format("  timed_out_question [qid={}]: ", q.question_id) + quoted(q.question, 160) +
                          " (no reply in time; the worker proceeded with best judgement)");
        }
      }
      lines.emplace_back();
    }
  }
  lines.emplace_back(
      "To inspect a dispatch_bg (fire-and-forget) task in detail, call bg_status(task_id=\"<id>\"). Supervised and "
      "named-agent tasks push updates to you — do not poll them.");
  lines.emplace_back("To cancel, call bg_cancel(task_id=\"<id>\")." + load_hint("bg_cancel"));
  if (any_open) {
    lines.emplace_back(
        "To answer a blocked question, call bg_reply(task_id=\"<id>\", question_id=\"<qid>\", message=\"<your answer>\")." +
        load_hint("bg_reply"));
    lines.emplace_back("To nudge a supervised task, call bg_reply(task_id=\"<id>\", message=\"<hint>\") anytime.");
    lines.emplace_back(
        "If you lack context to answer a blocked question on the parent user's behalf, call ask_user first to consult "
        "them, then forward the answer via bg_reply.");
  }
  if (any_timed_out) {
    // The bg_reply hint is added here only when the open-question lines above have not already
    // given it, which keeps it to one per message.
    lines.emplace_back(
        "A timed_out_question no longer blocks the worker, but bg_reply(task_id=\"<id>\", question_id=\"<qid>\", "
        "message=\"<answer>\") still delivers the late answer to it as a follow-up message." +
        (any_open ? std::string() : load_hint("bg_reply")));
  }
  return Message{{pb::Text{base::join(lines, "\n")}}, provider::Role::kUser, provider::MessageOrigin::kSynthetic};
}

// Gives the text only when the message is exactly one text block. A null pointer, an empty
// message, several blocks or a block of another kind all give nullopt.
std::optional<std::string> single_text_block_text(const Message* message) {
  if (message == nullptr || message->content.size() != 1) return std::nullopt;
  if (auto* t = std::get_if<pb::Text>(&message->content[0])) return t->text;
  return std::nullopt;
}

// ---- ephemeral context -----------------------------------------------------------------------

Message system_reminder_message(std::string_view text) {
  // Masked as inject_synthetic_user_message masks its note.
  return Message{{pb::Text{fmt::format("<system-reminder>\n{}\n</system-reminder>", base::mask_known_secrets(text))}},
                 provider::Role::kUser,
                 provider::MessageOrigin::kSynthetic};
}

// Takes the list by value because it sorts and shortens it; the caller's copy stays as it was. An
// empty list gives an empty string, which ephemeral_context_text leaves out.
std::string files_in_context_text(std::vector<FileInContext> files) {
  if (files.empty()) return {};
  // Comparing as paths goes component by component and keeps a folder's files together: "a/b"
  // comes before "a-b", while a plain string comparison would put it after.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileInContext& a, const FileInContext& b) { return fs::path(a.path) < fs::path(b.path); });
  // Keeps the first fifty by path, so the sort has to come first; the text does not mention that
  // more were read.
  if (files.size() > 50) files.resize(50);
  std::vector<std::string> lines;
  for (const auto& f : files) lines.push_back(fmt::format("- {} ({} bytes)", f.path, f.size));
  return "## Files in context\n\nRead via read_file in this session. read_file again on an unchanged file returns a "
         "[cached] short ack instead of full content — don't worry about the cost.\n\n" +
         base::join(lines, "\n");
}

std::string todo_list_text(std::span<const session::TodoItem> todos) {
  using session::TodoStatus;
  // False for an empty list as well as for one where everything is completed, so both give no
  // section.
  const bool open = std::any_of(todos.begin(), todos.end(),
                                [](const session::TodoItem& t) { return t.status != TodoStatus::kCompleted; });
  if (!open) return {};
  auto status_word = [](TodoStatus s) -> std::string_view {
    switch (s) {
      case TodoStatus::kPending: return "pending";
      case TodoStatus::kInProgress: return "in_progress";
      case TodoStatus::kCompleted: return "completed";
    }
    return "pending";
  };
  std::string out = "## Current TODO list\n\n";
  for (std::size_t i = 0; i < todos.size(); ++i) {
    const auto& item = todos[i];
    std::string blocked;
    if (item.status != TodoStatus::kCompleted) {
      std::vector<std::string> numbers;
      // Walks the whole list, not blocked_by, so the numbers come out ascending and match the
      // printed ones, and ids that are not in the list vanish. If item 3 waits on item 1 (pending)
      // and item 2 (completed), it shows "[blocked by 1]".
      for (std::size_t j = 0; j < todos.size(); ++j) {
        if (todos[j].status == TodoStatus::kCompleted) continue;
        if (std::find(item.blocked_by.begin(), item.blocked_by.end(), todos[j].id) != item.blocked_by.end()) {
          numbers.push_back(std::to_string(j + 1));
        }
      }
      if (!numbers.empty()) blocked = " [blocked by " + base::join(numbers, ", ") + "]";
    }
    // The active form is shown only while the item is in progress; in other states it is ignored
    // even if set.
    if (item.status == TodoStatus::kInProgress && item.active_form) {
      out += fmt::format("{}. [{}]{} {} — {} (id={})\n", i + 1, status_word(item.status), blocked,
                         flatten_newlines(item.content), flatten_newlines(*item.active_form), item.id);
    } else {
      out += fmt::format("{}. [{}]{} {} (id={})\n", i + 1, status_word(item.status), blocked,
                         flatten_newlines(item.content), item.id);
    }
  }
  out += kTodoInstructions;
  return out;
}

// Collects the sections in a fixed order and wraps them in one reminder. Because masking happens
// in system_reminder_message, on the joined text, it covers all the parts, including the skeleton
// and background text handed in by the caller.
std::optional<Message> ephemeral_context_text(const EphemeralInputs& in) {
  std::vector<std::string> parts;
  auto add = [&](std::string s) {
    if (!s.empty()) parts.push_back(std::move(s));
  };
  if (in.skeleton) add(*in.skeleton);
  if (in.background_text) add(*in.background_text);
  add(files_in_context_text(in.files));
  // The list tells the model to call task_update, so it is left out when the task tools are
  // withheld.
  if (!in.task_tools_withheld) add(todo_list_text(in.todos));
  if (in.plan_mode) add(std::string(kPlanModeReminder));
  if (parts.empty()) return std::nullopt;
  return system_reminder_message("Ephemeral session context (refreshed each turn):\n\n" + base::join(parts, "\n\n"));
}

// ---- skills ----------------------------------------------------------------------------------

bool AlwaysOnFilter::matches(std::string_view name) const {
  // A name matches if it is listed exactly or starts with one of the prefixes. The same test then
  // runs on what follows the first colon, so a rule for "notes" also covers "pack:notes"; for
  // "a:b:c" the second try is "b:c".
  auto test = [&](std::string_view n) {
    if (names.contains(n)) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return n.starts_with(p); });
  };
  if (test(name)) return true;
  auto colon = name.find(':');
  return colon != std::string_view::npos && test(name.substr(colon + 1));
}

std::optional<std::pair<Message, std::vector<std::string>>> skill_listing_reminder(
    std::span<const SkillEntry> skills_by_name, const std::set<std::string, std::less<>>& announced,
    std::uint64_t budget, const std::optional<std::string>& request_text, const AlwaysOnFilter& always_on) {
  // Points into skills_by_name instead of copying, so that span must stay valid until the function
  // returns.
  struct Entry {
    const SkillEntry* skill;
    bool always;
    std::string desc;  // one-line form
    std::uint64_t score = 0;
  };
  std::vector<Entry> entries;
  for (const auto& s : skills_by_name) {
    // Skills already announced are left out, and if none remain there is no message. The returned
    // names are what a caller can add to its announced set.
    if (announced.contains(s.name)) continue;
    entries.push_back({&s, always_on.matches(s.name), flatten_newlines(s.description)});
  }
  if (entries.empty()) return std::nullopt;
  const auto terms = discovery::opt_tokenize(request_text);
  // Without search terms the scores stay zero and the given order is kept.
  if (!terms.empty()) {
    for (auto& e : entries) {
      const auto name_terms = discovery::discovery_tokenize(e.skill->name);
      const auto desc_terms = discovery::discovery_tokenize(e.skill->description);
      std::uint64_t hits = 0;
      for (const auto& t : terms) {
        // A term found in the name weighs three times one found in the description. One term in
        // both gives 4 hits, so a score of 40, or 60 for an always-on skill.
        if (std::find(name_terms.begin(), name_terms.end(), t) != name_terms.end()) hits += 3;
        if (std::find(desc_terms.begin(), desc_terms.end(), t) != desc_terms.end()) hits += 1;
      }
      // Always-on skills rank half as high again, but only on a match: zero hits stay at zero.
      e.score = hits * (hits > 0 && e.always ? 15 : 10);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  }
  // Subtraction that stops at zero; with unsigned values a plain minus would wrap to a huge
  // budget.
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  // Renders all entries with the given line function and returns the text with its size in bytes.
  // The separators add one less than the number of lines, which cannot wrap because entries is not
  // empty here.
  auto build = [&](auto line_of) {
    std::vector<std::string> lines;
    std::uint64_t size = kSkillListingHeader.size();
    for (const auto& e : entries) {
      lines.push_back(line_of(e));
      size += lines.back().size();
    }
    size += lines.size() - 1;
    return std::pair{std::string(kSkillListingHeader) + base::join(lines, "\n"), size};
  };
  // First attempt: always-on skills in full, the others up to 250 characters. It is used as it
  // stands if it fits the budget.
  auto full = build([](const Entry& e) {
    return fmt::format("- {}: {}", e.skill->name, e.always ? e.desc : cut_chars(e.desc, 250));
  });
  std::string text;
  if (full.second <= budget) {
    text = std::move(full.first);
  } else {
    const std::uint64_t w = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.always; });
    auto names_only = [&] {
      return build([](const Entry& e) {
               return e.always ? fmt::format("- {}: {}", e.skill->name, e.desc) : fmt::format("- {}", e.skill->name);
             })
          .first;
    };
    // If every entry is always-on, nothing may be shortened, and the full text goes out although
    // it is over budget.
    if (w == 0) {
      text = std::move(full.first);
    } else {
      std::uint64_t p = 0, d = 0;
      for (const auto& e : entries) {
        p += fmt::format("- {}: ", e.skill->name).size();
        if (e.always) d += e.desc.size();
      }
      // The bytes left for descriptions that may be shortened, after the names, a fixed allowance,
      // three bytes per shortened line (an ellipsis in UTF-8) and the always-on descriptions. With
      // budget 2000, three entries, p = 60, w = 2 and d = 100 this is 2000 - 696 - 6 - 100 = 1198,
      // so each gets 599.
      const std::uint64_t b = sub(sub(sub(budget, p + entries.size() + 633), 3 * w), d);
      // Less than one byte per description would leave only ellipses, so just the names are
      // listed.
      if (b < w) {
        text = names_only();
      } else {
        // An equal share in bytes. What a short description does not use is not passed on to the
        // others.
        const std::uint64_t each = b / w;
        auto rebuilt = build([&](const Entry& e) {
          if (e.always) return fmt::format("- {}: {}", e.skill->name, e.desc);
          std::string_view body = e.desc;
          // Two limits apply in turn: the share in bytes, then 250 characters. For three-byte
          // characters a share of 599 bytes ends the text at 199 characters, well before the
          // second limit.
          if (body.size() > each) body = base::utf8_cut(body, each);
          body = prefix_chars(body, 250);
          std::string cut(body);
          // Comparing with the full description catches a cut by either limit.
          if (body.size() < e.desc.size()) cut += "…";
          return fmt::format("- {}: {}", e.skill->name, cut);
        });
        // The estimate is checked against the real size, with the names-only form as the fallback.
        // That form is the last resort and is sent without another check.
        text = rebuilt.second > budget ? names_only() : std::move(rebuilt.first);
      }
    }
  }
  // Collected after sorting, so the names are in the order of the listing.
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.skill->name);
  return std::pair{system_reminder_message(text), std::move(names)};
}

// Stands in for a skill's dropped instructions; the name is repeated so that the model knows
// exactly which skill to invoke again.
std::string skill_dropped_marker(std::string_view name) {
  return fmt::format(
      "[skill '{}' instructions were dropped from context to stay within the skill-body budget. Re-invoke the '{}' "
      "skill if you still need them.]",
      name, name);
}

// ---- synthetic prompts -----------------------------------------------------------------------

void inject_synthetic_user_message(std::vector<Message>& conversation, session::SharedSessionWriter* writer,
                                   std::string_view text, std::string_view trigger, std::string& out_trigger,
                                   std::uint64_t drive_seq, std::uint32_t user_turn_index) {
  // What this program writes to the model itself is masked as a tool result is: such a note may
  // carry the output of its own commands (file names from git's status), which no mask has seen.
  const std::string masked = base::mask_known_secrets(text);
  // From here on text views the masked copy, so the session record and the conversation get the
  // same masked words. The copy has to live until the end of the function.
  text = masked;
  // A null writer means no session record; the message still joins the conversation. The result of
  // the append is ignored too, so a failed write does not stop the turn.
  if (writer != nullptr) {
    session::rec::UserMessage rec;
    rec.at = base::now();
    rec.content = std::string(text);
    rec.origin = provider::MessageOrigin::kSynthetic;
    (void)writer->append(session::SessionRecord(std::move(rec)));
  }
  conversation.push_back(
      Message{{pb::Text{std::string(text)}}, provider::Role::kUser, provider::MessageOrigin::kSynthetic});
  // The caller gets the trigger word unchanged; only the log line below uses another name,
  // "stall_nudge" for "turn_stall".
  out_trigger = std::string(trigger);
  const std::string_view logged = trigger == "turn_stall" ? std::string_view("stall_nudge") : trigger;
  TEVRA_INFO(log::targets::kAgentDrive, "drive start", log::field("drive_seq", drive_seq), log::str("trigger", logged),
             log::field("user_turn_index", user_turn_index));
}

}  // namespace tevra::prompt
