/*
 * Rebuilds what a resumed session needs from its log: the conversation, the added directories, the
 * tool-guard verdicts and the last governance snapshot. The loaders scan the log with a filter of
 * record kinds and hand the records to functions that work on records alone, in which a `cleared`
 * record discards what came before it. The conversation goes through the `replay` template, which
 * finds the last `cleared`, collects the ids of answered calls, then gathers blocks into `Pending`
 * messages by role and origin. Its moving form empties the records' texts, so whatever else is
 * wanted from the same records has to be read first.
 */
#include "core/session/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/base/base64.h"
#include "core/base/known_secrets.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"
#include "core/session/scan.h"
#include "core/session/writer.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::session {

namespace {

namespace fs = std::filesystem;
using provider::ContentBlock;
using provider::Message;
using provider::Role;

// A logged attachment path is trusted only when it names a file inside the session's own
// folder: otherwise a crafted log could make the agent send any readable file to the model.
std::optional<fs::path> attachment_file(const fs::path& session_dir, const fs::path& rel) {
  if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
    return std::nullopt;
  }
  // Any ".." part is refused by its spelling alone, even in a path such as "a/../b.png" that would
  // stay inside the folder.
  for (const fs::path& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  fs::path base = fs::canonical(session_dir, ec);
  if (ec) return std::nullopt;
  // canonical() resolves symbolic links and fails on a path that does not exist, so a link inside
  // the folder is judged by where it leads and a missing file ends here.
  fs::path full = fs::canonical(session_dir / rel, ec);
  if (ec) return std::nullopt;
  // The paths are compared part by part, not as strings, so a folder "s2" does not count as inside
  // "s". The file is inside when all of `base` matched and `full` still has parts left; with none
  // left the path is the session folder itself.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end() || f == full.end()) return std::nullopt;
  return full;
}

// Reads until read() returns 0 instead of asking for the size first. An error part-way drops the
// bytes already read, so the caller never gets a shortened file.
std::optional<std::string> read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrived is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ContentBlock attachment_block(const fs::path& session_dir, const AttachmentRef& a) {
  // A refused path and a failed read both fall through to the text below, so one lost image costs
  // a placeholder and not the whole replay.
  if (auto file = attachment_file(session_dir, a.path)) {
    if (auto bytes = read_whole(*file)) {
      return provider::block::Image{a.media_type, base::base64_encode(*bytes)};
    }
  }
  // The digest is hex in every log we write; a hand-edited one is cut on a character boundary.
  return provider::block::Text{"[missing image: " + std::string(base::utf8_cut(a.sha256, 8)) + "]"};
}

// A tool_search answer that activated tools is recorded as its text followed by one
// "[tool_reference: NAME]" line per activated tool (the text form of its reference parts). Read
// back as those parts, the resumed conversation references, and so activates, what it did live.
// Anything else, a text that only mentions such a line included, stays plain text.
provider::ToolResultContent recorded_search_result(std::string text) {
  // The opener begins with the line feed that ends the line before it. In "ok\n[tool_reference:
  // ab]" it is found at 2, the name starts at 20, `stop` is the text's size 23, and the name is
  // the 2 characters before the "]" at 22.
  constexpr std::string_view kOpen = "\n[tool_reference: ";
  const std::size_t first = text.find(kOpen);
  if (first == std::string::npos) return text;
  std::vector<provider::ToolResultPart> parts;
  parts.push_back(provider::ToolResultTextPart{text.substr(0, first)});
  for (std::size_t at = first; at < text.size();) {
    // From the first opener on, the whole rest must be reference lines. A single mismatch, a final
    // line feed included, gives the full text back and drops the parts built so far.
    if (text.compare(at, kOpen.size(), kOpen) != 0) return text;
    const std::size_t name_at = at + kOpen.size();
    const std::size_t stop = std::min(text.find('\n', name_at), text.size());
    // `stop` at name_at + 1 leaves room for the "]" alone, which is an empty name; such a line
    // makes the answer plain text.
    if (stop <= name_at + 1 || text[stop - 1] != ']') return text;
    std::string name = text.substr(name_at, stop - 1 - name_at);
    if (name.find(']') != std::string::npos) return text;
    parts.push_back(provider::ToolReferencePart{std::move(name)});
    // `stop` is the line feed that opens the next reference line, or the end of the text, which
    // ends the loop.
    at = stop;
  }
  return parts;
}

// A message still being gathered; later records of the same role may add blocks to it.
struct Pending {
  std::vector<ContentBlock> blocks;
  Role role = Role::kUser;
  // Stays unset for assistant messages and for tool results until a user text joins them; the
  // final message then falls back to kUserInput.
  std::optional<provider::MessageOrigin> origin;
  std::optional<provider::MessageOrigin> text_origin;  // of the last user_message in it
};

}  // namespace

std::expected<std::vector<SessionRecord>, SessionError> session_read_records_lenient(const fs::path& log_path) {
  return session_read_records_lenient(log_path, all_record_kinds());
}

std::expected<std::vector<SessionRecord>, SessionError> session_read_records_lenient(const fs::path& log_path,
                                                                                     const RecordKinds& kinds) {
  ScanOptions options;
  options.keep = kinds;
  ScannedLog log = scan_session_log(log_path, options);
  // A failed scan returns the error alone, even if some records were read before it.
  if (log.failure) return std::unexpected(std::move(*log.failure));
  return std::move(log.records);
}

namespace {

// The replay itself; with `kMove` the records' texts are moved into the messages.
template <bool kMove, class Records>
std::vector<Message> replay(Records& records, const fs::path& session_dir, UnansweredCalls unanswered,
                            std::vector<InterruptedCall>* interrupted) {
  // Returns a reference into the record, an rvalue when moving and a const one when copying, so
  // the same visitor code below serves both forms. After take() in the moving form the field must
  // not be read again.
  auto take = [](auto& v) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(v);
    } else {
      return static_cast<const std::remove_reference_t<decltype(v)>&>(v);
    }
  };
  // Searching from the end finds the last `cleared` first. `i` is one past the record looked at,
  // so a `cleared` at index 3 gives start 4; without one, start stays 0.
  std::size_t start = 0;
  for (std::size_t i = records.size(); i > 0; --i) {
    if (std::holds_alternative<rec::Cleared>(records[i - 1])) {
      start = i;
      break;
    }
  }
  // The answers are collected ahead because a call comes before its result in the log. Results
  // before `start` do not count, so an id reused after a `cleared` needs a new result.
  std::unordered_set<std::string> answered;
  for (std::size_t i = start; i < records.size(); ++i) {
    if (const auto* r = std::get_if<rec::ToolResultRecord>(&records[i])) answered.insert(r->id);
  }
  std::unordered_set<std::string> searches;  // ids of the tool_search calls

  std::vector<Pending> out;
  // Calls without a result, answered by the note once their answer is over.
  std::vector<std::string> unpaired;
  // Adds blocks to the last message when the role is the same, or starts a new one. `from_text`
  // marks blocks that come from a user_message, the one case in which the origin can force a new
  // message.
  auto emit = [&](Role role, std::optional<provider::MessageOrigin> origin, std::vector<ContentBlock> blocks,
                  bool from_text = false) {
    // The first user block after unanswered calls ends the assistant's message, so the notes are
    // put in here, ahead of that block. The block then joins them, as they have no text origin:
    // call "mid" unanswered, then the result of "c1", gives one message with mid's note followed
    // by c1's result.
    if (role == Role::kUser && !unpaired.empty()) {
      std::vector<ContentBlock> notes;
      for (std::string& id : unpaired) {
        notes.push_back(provider::block::ToolResult{std::move(id), std::string(kInterruptedCallResult), true});
      }
      unpaired.clear();
      out.push_back(Pending{std::move(notes), Role::kUser, std::nullopt, std::nullopt});
    }
    // Texts of different origins stay apart, as they were sent: a note after a turn that failed
    // or was interrupted is not read as part of the prompt before or after it.
    const bool apart = from_text && !out.empty() && out.back().text_origin && out.back().text_origin != origin;
    if (!out.empty() && out.back().role == role && !apart) {
      Pending& last = out.back();
      for (auto& b : blocks) last.blocks.push_back(std::move(b));
      // Tool results bring no origin, so a message that began with them takes that of the first
      // text to join it.
      if (origin) {
        if (!last.origin || *origin == provider::MessageOrigin::kUserInput) last.origin = origin;
      }
      if (from_text) last.text_origin = origin;
      return;
    }
    out.push_back(Pending{std::move(blocks), role, origin, from_text ? origin : std::nullopt});
  };
  // Moves the block into a vector of one. A braced list would copy it, because the elements of an
  // initializer list are const.
  auto one = [&](ContentBlock b) {
    std::vector<ContentBlock> blocks;
    blocks.push_back(std::move(b));
    return blocks;
  };

  for (std::size_t i = start; i < records.size(); ++i) {
    // Kinds without a branch below add nothing and do not split a message. The cast gives the
    // visitor the record as mutable when moving and as const when copying.
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, rec::UserMessage>) {
            std::vector<ContentBlock> blocks;
            // The text block is added even when the text is empty, as for a prompt made of images
            // only, and it comes before the attachments.
            blocks.push_back(provider::block::Text{take(r.content)});
            for (const AttachmentRef& a : r.attachments) blocks.push_back(attachment_block(session_dir, a));
            emit(Role::kUser, r.origin, std::move(blocks), true);
          } else if constexpr (std::is_same_v<R, rec::AssistantText>) {
            emit(Role::kAssistant, std::nullopt, one(provider::block::Text{take(r.text)}));
          } else if constexpr (std::is_same_v<R, rec::Thinking>) {
            emit(Role::kAssistant, std::nullopt, one(provider::block::Thinking{take(r.content), take(r.signature)}));
          } else if constexpr (std::is_same_v<R, rec::RedactedThinking>) {
            emit(Role::kAssistant, std::nullopt, one(provider::block::RedactedThinking{take(r.data)}));
          } else if constexpr (std::is_same_v<R, rec::ToolCallRecord>) {
            // The id is noted before take() can move it away below; the result's branch needs it
            // to tell a search answer from another tool's text.
            if (r.name == tools::kToolSearchTool) searches.insert(r.id);
            if (answered.contains(r.id)) {
              emit(Role::kAssistant, std::nullopt,
                   one(provider::block::ToolUse{take(r.id), take(r.name), take(r.input)}));
            } else if (unanswered == UnansweredCalls::kMarkInterrupted) {
              // Both lists copy the id while the record still holds it; the emit() below may move
              // it out.
              if (interrupted) interrupted->push_back(InterruptedCall{r.id, r.name});
              unpaired.push_back(r.id);
              emit(Role::kAssistant, std::nullopt,
                   one(provider::block::ToolUse{take(r.id), take(r.name), take(r.input)}));
            }
          } else if constexpr (std::is_same_v<R, rec::ToolResultRecord>) {
            // An error result stays plain text even for a search. This must come before the emit()
            // below, whose take() may empty the id that is looked up here.
            provider::ToolResultContent content = !r.is_error && searches.contains(r.id)
                                                      ? recorded_search_result(std::string(r.content))
                                                      : provider::ToolResultContent(take(r.content));
            emit(Role::kUser, std::nullopt,
                 one(provider::block::ToolResult{take(r.id), std::move(content), r.is_error}));
          }
        },
        static_cast<std::conditional_t<kMove, SessionRecord::variant&, const SessionRecord::variant&>>(records[i]));
  }
  // Calls left open at the end of the log have no user block after them to bring out their notes.
  // An empty user emit does it, and adds no message of its own because it merges into the notes.
  if (!unpaired.empty()) emit(Role::kUser, std::nullopt, {});

  std::vector<Message> messages;
  messages.reserve(out.size());
  for (Pending& p : out) {
    if (p.blocks.empty()) continue;
    messages.push_back(Message{std::move(p.blocks), p.role, p.origin.value_or(provider::MessageOrigin::kUserInput)});
  }
  return messages;
}

}  // namespace

std::vector<Message> session_replay_records(const std::vector<SessionRecord>& records, const fs::path& session_dir,
                                            UnansweredCalls unanswered) {
  return replay<false>(records, session_dir, unanswered, nullptr);
}

std::vector<Message> session_replay_records(std::vector<SessionRecord>&& records, const fs::path& session_dir,
                                            UnansweredCalls unanswered) {
  // The named vector gives `replay` the lvalue it needs and keeps the records alive while their
  // texts are moved out.
  std::vector<SessionRecord> owned = std::move(records);
  return replay<true>(owned, session_dir, unanswered, nullptr);
}

std::expected<std::vector<Message>, SessionError> session_load_messages(const fs::path& log_path,
                                                                        UnansweredCalls unanswered) {
  auto records = session_read_records_lenient(log_path, replay_record_kinds());
  if (!records) return std::unexpected(records.error());
  return session_replay_records(std::move(*records), session_dir_of(log_path), unanswered);
}

std::expected<ResumedSession, SessionError> session_load_resume(const fs::path& log_path) {
  // Every line is parsed once: the todo store reports the lines that do not parse.
  ScanOptions options;
  // One filter has to cover all the functions called below; a kind left out here would be missing
  // from their results without an error.
  options.keep = replay_record_kinds() | todo_record_kinds() |
                 record_kinds<rec::RootAdded, rec::RootRemoved, rec::RootCleared, rec::ToolGuardResult, rec::Error>();
  options.report_corrupt = true;
  ScannedLog log = scan_session_log(log_path, options);
  if (log.failure) return std::unexpected(std::move(*log.failure));
  todo_report_corrupt_lines(log.corrupt);
  ResumedSession out;
  out.todo_store = todo_store_from_records(log.records);
  out.added_roots = session_added_roots(log.records);
  out.guard_store = tool_guard_store_from_records(log.records);
  for (const SessionRecord& r : log.records) {
    // A `cleared` starts the count again, so losses of 2, a `cleared` and a loss of 3 give 3.
    if (std::holds_alternative<rec::Cleared>(r)) out.lost_records = 0;
    if (const auto* e = std::get_if<rec::Error>(&r)) out.lost_records += lost_records_of(e->message);
  }
  out.messages = replay<true>(log.records, session_dir_of(log_path), UnansweredCalls::kMarkInterrupted,
                              &out.interrupted_calls);
  return out;
}

std::string failed_turn_note(std::string_view why) {
  return "[The turn above failed and stops where it stands (" + std::string(why) +
         "). Do not take up its request again unless the user asks for it.]";
}

// Looks at the last message only. An image without a text block does not count as a prompt.
bool ends_with_unanswered_prompt(const std::vector<Message>& messages) {
  if (messages.empty()) return false;
  const Message& last = messages.back();
  if (last.role != Role::kUser || last.origin != provider::MessageOrigin::kUserInput) return false;
  bool text = false;
  for (const ContentBlock& b : last.content) {
    // A message of tool results alone also carries kUserInput, the fallback set in replay, so the
    // origin cannot tell it from a prompt; a result block shows that the turn was already under
    // way.
    if (std::holds_alternative<provider::block::ToolResult>(b)) return false;
    text = text || std::holds_alternative<provider::block::Text>(b);
  }
  return text;
}

std::vector<fs::path> session_added_roots(const std::vector<SessionRecord>& records) {
  std::vector<fs::path> roots;
  for (const SessionRecord& r : records) {
    if (const auto* a = std::get_if<rec::RootAdded>(&r)) {
      // The log holds a value known to be secret masked, in a folder's name too: that name no
      // longer says which folder was added, and the mask's own name is not one to allow.
      if (a->path.string().find(base::kKnownSecretMask) != std::string::npos) {
        TEVRA_WARN(kSessionLogTarget, "an added directory whose name is masked in the log is not added again",
                   log::str("path", a->path.string()));
        continue;
      }
      // A folder added twice is listed once, at its first place, so a single removal takes it out.
      if (std::find(roots.begin(), roots.end(), a->path) == roots.end()) roots.push_back(a->path);
    } else if (const auto* d = std::get_if<rec::RootRemoved>(&r)) {
      if (auto it = std::find(roots.begin(), roots.end(), d->path); it != roots.end()) roots.erase(it);
    } else if (std::holds_alternative<rec::RootCleared>(r) || std::holds_alternative<rec::Cleared>(r)) {
      roots.clear();
    }
  }
  return roots;
}

std::vector<fs::path> load_session_added_roots(const fs::path& log_path) {
  ScanOptions options;
  options.keep = record_kinds<rec::RootAdded, rec::RootRemoved, rec::RootCleared, rec::Cleared>();
  return session_added_roots(scan_session_log(log_path, options).records);
}

std::optional<std::string> session_governance_snapshot(const std::vector<SessionRecord>& records) {
  // Going backwards, the first snapshot met is the latest. Meeting a `cleared` first means that
  // any snapshot left belongs to the discarded part.
  for (std::size_t i = records.size(); i > 0; --i) {
    if (std::holds_alternative<rec::Cleared>(records[i - 1])) return std::nullopt;
    if (const auto* g = std::get_if<rec::GovernanceSnapshot>(&records[i - 1])) return g->snapshot_json;
  }
  return std::nullopt;
}

ToolGuardStore tool_guard_store_from_records(const std::vector<SessionRecord>& records) {
  ToolGuardStore store;
  for (const SessionRecord& r : records) {
    if (std::holds_alternative<rec::Cleared>(r)) {
      store.clear();
    } else if (const auto* g = std::get_if<rec::ToolGuardResult>(&r)) {
      // The call's id is the key, so of two reports for "a" the later one stays.
      store.insert_or_assign(g->report.tool_call_id, g->report);
    }
  }
  return store;
}

ToolGuardStore load_tool_guard_store(const fs::path& log_path) {
  ScanOptions options;
  options.keep = record_kinds<rec::ToolGuardResult, rec::Cleared>();
  options.report_corrupt = true;
  ScannedLog log = scan_session_log(log_path, options);
  for (const std::string& error : log.corrupt) {
    TEVRA_WARN(kSessionLogTarget, "load_tool_guard_store: skipping corrupt line: " + error);
  }
  // Built before the failure is looked at, so the result is the same function of the records
  // whether or not the scan reached the end.
  ToolGuardStore store = tool_guard_store_from_records(log.records);
  // A read failure part-way keeps what was read.
  if (log.failure && log.failure->kind != ErrorKind::kNotFound) {
    std::string text = platform::errno_text(log.failure->code);
    TEVRA_WARN(kSessionLogTarget, "load_tool_guard_store: cannot open " + log_path.string() + ": " + text);
  }
  return store;
}

}  // namespace tevra::session
