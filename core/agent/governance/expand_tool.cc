/*
 * Resolves an id given by the model to text that was taken out of its context, and returns one
 * page of it. expand_output tries registered outputs by exact id, then a tool: anchor, then a msg_
 * anchor, and page_content cuts the text from whichever source matched. Failures come back as
 * strings that tell the model what went wrong, and ExpandOutputTool wraps them as tool errors.
 */
#include "core/agent/governance/expand_tool.h"

#include <fmt/format.h>

#include "core/agent/governance/blob_io.h"
#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/json/json.h"
#include "core/prompt/admission.h"
#include "core/session/replay.h"
#include "core/tools/builtin_specs.h"

namespace tevra::agent::governance {

struct ExpandOutputInput {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t limit = kExpandDefaultLimit;
};

}  // namespace tevra::agent::governance

// An explicit specialization has to stand in a namespace enclosing tevra::json and before
// read_json_value first uses it, so the governance namespace is closed above and reopened below.
// id has no default and must be present; offset and limit may be left out.
template <>
struct tevra::json::Describe<tevra::agent::governance::ExpandOutputInput> {
  using T = tevra::agent::governance::ExpandOutputInput;
  static constexpr std::string_view name = "ExpandOutputInput";
  static inline const auto fields = std::tuple{
      field("id", &T::id), field("offset", &T::offset, with_default<std::uint64_t>(0)),
      field("limit", &T::limit, with_default<std::uint64_t>(tevra::agent::governance::kExpandDefaultLimit))};
};

namespace tevra::agent::governance {

namespace pb = provider::block;

// Counts characters, not bytes, so a page does not split a multi-byte character. Content that fits
// from offset 0 comes back bare, even when empty; otherwise a header gives the range. For 6
// characters and limit 5, offset 0 gives 0..5, offset 5 gives 5..6 marked as the end, and offset 6
// gets only the out-of-range message.
std::string page_content(std::string_view content, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t c = char_count(content);
  if (offset == 0 && c <= limit) return std::string(content);
  if (offset < c) {
    // offset + limit could wrap for a huge limit, so the end saturates first and is then clamped
    // to c: offset 1 with limit UINT64_MAX on 3 characters ends at 3.
    const std::uint64_t e = std::min<std::uint64_t>(c, offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit);
    std::string_view tail = last_chars(content, static_cast<std::size_t>(c - offset));
    std::string_view slice = first_chars(tail, static_cast<std::size_t>(e - offset));
    if (e < c)
      return fmt::format("[expand_output: chars {}..{} of {}; 继续读取用 offset={}]\n{}", offset, e, c, e, slice);
    return fmt::format("[expand_output: chars {}..{} of {}; 已到末尾]\n{}", offset, e, c, slice);
  }
  return fmt::format("[expand_output: offset {} 超出范围（total {} chars），无内容返回；全文范围是 0..{}]", offset, c,
                     c);
}

namespace {

std::string output_content(const OutputObject& o) {
  std::string payload;
  try {
    // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing. Anything still
    // thrown leaves the payload empty, so the title, summary and anchors are returned regardless.
    payload = o.payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    payload.clear();
  }
  return fmt::format("output {} ({})\nsummary: {}\nanchor: turn_{}..turn_{}\npayload:\n{}", o.id, o.title, o.summary,
                     o.source_anchor.turn_from, o.source_anchor.turn_to, payload);
}

std::string joined_text_blocks(const provider::Message& m) {
  std::vector<std::string> parts;
  for (const auto& b : m.content) {
    if (auto* t = std::get_if<pb::Text>(&b)) parts.push_back(t->text);
  }
  return base::join(parts, "\n");
}

}  // namespace

std::expected<std::string, std::string> expand_output(const OutputStore& store,
                                                      const std::filesystem::path& session_log,
                                                      const nlohmann::json& input) {
  auto parsed = json::read_json_value<ExpandOutputInput>(input);
  if (!parsed) return std::unexpected("expand_output: invalid input: " + parsed.error().to_string());
  const std::string id = trimmed(parsed->id);
  if (id.empty()) return std::unexpected(std::string("expand_output: id must be non-empty"));
  if (parsed->limit == 0) return std::unexpected(std::string("expand_output: limit must be >= 1"));
  const std::uint64_t offset = parsed->offset;
  const std::uint64_t limit = parsed->limit;

  // An exact id match wins over any anchor in the id. The page is built as an owned string inside
  // the callback, so the result does not refer to the store's objects after read returns.
  std::optional<std::string> found = store.read(
      [&](const std::vector<OutputObject>& outs) -> std::optional<std::string> {
        for (const auto& o : outs) {
          if (o.id == id) return page_content(output_content(o), offset, limit);
        }
        return std::nullopt;
      });
  if (found) return *found;

  // The marker may sit anywhere in the id, so a whole pasted truncation notice works: the call id
  // runs from the first tool: up to the first non-id character. An empty call id, as in "tool: x
  // msg_1", falls through to the msg_ branch.
  if (auto pos = id.find("tool:"); pos != std::string::npos) {
    std::size_t start = pos + 5;
    std::size_t end = start;
    while (end < id.size() && is_id_char(id[end])) ++end;
    const std::string call_id = id.substr(start, end - start);
    if (!call_id.empty()) {
      // The archived copy is tried first because it holds the text from before clamping. This path
      // returns before the clear boundary is looked at, so it also serves results from before a
      // clear.
      if (auto blob = prompt::blob_path_for_id(session_log, call_id)) {
        if (auto text = read_file_from(*blob)) {
          return fmt::format(
              "Recovered full original tool output for anchor=tool:{} (from ingress archive; pre-clamp original):\n{}",
              call_id, page_content(*text, offset, limit));
        }
      }
      auto records = session::session_read_records_lenient(session_log);
      if (!records) {
        return std::unexpected(fmt::format("expand_output: cannot read session Archive to recover anchor {}: {}", id,
                                           records.error().to_string()));
      }
      // Only records after the last Cleared count, so an earlier result is reported as not found.
      // The backward scan then picks the newest result if an id occurs twice.
      std::size_t from = 0;
      for (std::size_t i = records->size(); i-- > 0;) {
        if (std::holds_alternative<session::rec::Cleared>((*records)[i])) {
          from = i + 1;
          break;
        }
      }
      for (std::size_t i = records->size(); i-- > from;) {
        if (auto* r = std::get_if<session::rec::ToolResultRecord>(&(*records)[i]); r != nullptr && r->id == call_id) {
          return fmt::format("Recovered full tool output trimmed at anchor=tool:{} (from session Archive):\n{}",
                             call_id, page_content(r->content, offset, limit));
        }
      }
      return std::unexpected(fmt::format(
          "expand_output: anchor {} references tool_use_id {}, but no tool result with that id exists in the session "
          "Archive; the anchor may be stale or mistyped.",
          id, call_id));
    }
  }

  if (auto pos = id.find("msg_"); pos != std::string::npos) {
    std::size_t start = pos + 4;
    std::size_t end = start;
    std::uint64_t n = 0;
    bool overflow = false;
    while (end < id.size() && id[end] >= '0' && id[end] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(id[end] - '0');
      // Checked before n is updated, and the flag stays set, since a wrapped value would look like
      // a normal index. After 1844674407370955161, a digit of 5 still fits and a 6 overflows.
      if (n > (UINT64_MAX - digit) / 10) overflow = true;
      n = n * 10 + digit;
      ++end;
    }
    // Missing digits or an overflowing number get no error of their own; they end in the
    // unknown-id message below.
    if (end > start && !overflow) {
      auto messages = session::session_load_messages(session_log);
      if (!messages) {
        return std::unexpected(fmt::format("expand_output: cannot read session Archive to recover anchor {}: {}", id,
                                           messages.error().to_string()));
      }
      if (n >= messages->size()) {
        return std::unexpected(fmt::format(
            "expand_output: anchor {} references message index {}, but the session Archive only holds {} messages; "
            "the anchor may be stale or mistyped.",
            id, n, messages->size()));
      }
      std::string text = joined_text_blocks((*messages)[n]);
      if (text.empty()) {
        return std::unexpected(fmt::format(
            "expand_output: message msg_{} exists in the session Archive but carries no text content (anchor {} may be "
            "stale); for a tool output use its \"anchor=tool:<id>\" marker instead.",
            n, id));
      }
      return fmt::format("Recovered full original message at anchor=msg_{} (from session Archive):\n{}", n,
                         page_content(text, offset, limit));
    }
  }

  return std::unexpected(store.read([&](const std::vector<OutputObject>& outs) {
    if (outs.empty()) {
      return fmt::format(
          "expand_output: unknown id {}; no outputs have been registered in this session yet (entries appear once a "
          "goal is finalized). For a trimmed tool output use its \"anchor=tool:<id>\" marker; for a folded paste / "
          "truncated request snapshot use its \"anchor=msg_<N>\" marker.",
          id);
    }
    std::vector<std::string> lines;
    for (const auto& o : outs) lines.push_back(fmt::format("- {} ({}): {}", o.id, o.title, o.summary));
    return fmt::format("expand_output: unknown id {}. Available outputs:\n{}", id, base::join(lines, "\n"));
  }));
}

namespace {

class ExpandOutputTool final : public tools::BuiltinTool {
 public:
  explicit ExpandOutputTool(std::shared_ptr<const OutputStore> store)
      : BuiltinTool(tools::BuiltinToolId::kExpandOutput), store_(std::move(store)) {}
  // The log path comes from the calling context, not from the tool object, so one tool can serve
  // calls with different logs.
  tools::ToolCallText call(nlohmann::json input, const tools::ToolContext& context) const override {
    auto r = expand_output(*store_, context.session_log_path, input);
    if (r) return *r;
    provider::AgentError e;
    e.kind = provider::AgentError::Kind::kTool;
    e.message = std::move(r.error());
    return std::unexpected(std::move(e));
  }

 private:
  std::shared_ptr<const OutputStore> store_;
};

}  // namespace

tools::ToolHandle make_expand_output_tool(std::shared_ptr<const OutputStore> store) {
  return std::make_shared<ExpandOutputTool>(std::move(store));
}

}  // namespace tevra::agent::governance
