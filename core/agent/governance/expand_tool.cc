#include "core/agent/governance/expand_tool.h"

#include <fmt/format.h>

#include "core/agent/governance/file_io.h"
#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/json/json.h"
#include "core/prompt/admission.h"
#include "core/session/replay.h"

namespace tevra::governance {

struct ExpandOutputInput {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t limit = kExpandDefaultLimit;
};

}  // namespace tevra::governance

template <>
struct tevra::json::Describe<tevra::governance::ExpandOutputInput> {
  using T = tevra::governance::ExpandOutputInput;
  static constexpr std::string_view name = "ExpandOutputInput";
  static inline const auto fields = std::tuple{
      field("id", &T::id), field("offset", &T::offset, with_default<std::uint64_t>(0)),
      field("limit", &T::limit, with_default<std::uint64_t>(tevra::governance::kExpandDefaultLimit))};
};

namespace tevra::governance {

namespace pb = provider::block;

// clang-format off
const std::string_view kExpandOutputDescription =
    "Expand a compressed or trimmed-away piece of context back to its full original content. "
    "Three kinds of content are squeezed out of the visible context and can be recovered here.\n\n"
    "(1) Finalized goal outputs, listed in <goal_state> as id and summary, whose payload may be elided with the note "
    "\"(payload 超预算，完整内容见 Archive 原文 anchor=turn_X..turn_Y)\"; recover one by its id (e.g. \"g_001.out\").\n\n"
    "(2) Trimmed or clamped tool outputs, shown as head and tail with a marker like "
    "\"[...truncated N chars, anchor=tool:toolu_01ABC...]\", or clamped at ingress with a marker like "
    "\"[tool output truncated at N bytes; ...; full original archived, recover via expand_output(id=\\\"tool:toolu_01ABC\\\")]\"; "
    "pass the anchor or the whole marker and the full output comes back from the session Archive, with no need to re-run the action.\n\n"
    "(3) Folded user pastes and truncated request snapshots, marked \"[长粘贴已折叠：...，anchor=msg_N，...]\" or "
    "\"[...原始请求中段已截断...anchor=msg_N...]\"; recover them with \"msg_42\" or \"anchor=msg_42\".\n\n"
    "Use this tool when a summary or a head and tail is not enough to act on: exact values, signatures, file lists, "
    "earlier conclusions.\n\n"
    "Paging: `offset` and `limit` are optional and count characters. When the content is longer than `limit`, the result "
    "starts with a \"[expand_output: chars A..B of TOTAL; 继续读取用 offset=B]\" line; continue with offset=B.\n\n"
    "Do not retry with identical arguments: the answer will be the same.";
// clang-format on

std::string page_content(std::string_view content, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t c = char_count(content);
  if (offset == 0 && c <= limit) return std::string(content);
  if (offset < c) {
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

  std::optional<std::string> found = store.read(
      [&](const std::vector<OutputObject>& outs) -> std::optional<std::string> {
        for (const auto& o : outs) {
          if (o.id == id) return page_content(output_content(o), offset, limit);
        }
        return std::nullopt;
      });
  if (found) return *found;

  if (auto pos = id.find("tool:"); pos != std::string::npos) {
    std::size_t start = pos + 5;
    std::size_t end = start;
    while (end < id.size() && is_id_char(id[end])) ++end;
    const std::string call_id = id.substr(start, end - start);
    if (!call_id.empty()) {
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
      std::size_t from = 0;
      for (std::size_t i = records->size(); i-- > 0;) {
        if (std::holds_alternative<session::rec::Cleared>((*records)[i])) {
          from = i + 1;
          break;
        }
      }
      for (std::size_t i = records->size(); i-- > from;) {
        if (auto* r = std::get_if<session::rec::ToolResult>(&(*records)[i]); r != nullptr && r->id == call_id) {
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
      if (n > (UINT64_MAX - digit) / 10) overflow = true;
      n = n * 10 + digit;
      ++end;
    }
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

class ExpandOutputTool final : public tools::Tool {
 public:
  explicit ExpandOutputTool(std::shared_ptr<const OutputStore> store) : store_(std::move(store)) {}
  std::string name() const override { return "expand_output"; }
  std::string description() const override { return std::string(kExpandOutputDescription); }
  nlohmann::json input_schema() const override {
    return {
        {"type", "object"},
        {"required", {"id"}},
        {"properties",
         {{"id",
           {{"type", "string"},
            {"description",
             "One of: an Output Registry entry id as shown in <goal_state> (e.g. \"g_001.out\"); a tool-output anchor "
             "from a truncation marker (e.g. \"tool:toolu_01ABC\" or \"anchor=tool:toolu_01ABC\"); or a message anchor "
             "from a folded-paste / request-snapshot marker (e.g. \"msg_42\" or \"anchor=msg_42\")."}}},
          {"offset",
           {{"type", "integer"},
            {"minimum", 0},
            {"description",
             "Char offset into the recovered content to start reading from (default 0). Use the offset suggested by a "
             "previous truncated result's header to continue reading."}}},
          {"limit",
           {{"type", "integer"},
            {"minimum", 1},
            {"description",
             "Max chars to return in one call (default 30000). When the content is longer, the result starts with a "
             "range header telling you the next offset."}}}}}};
  }
  protocol::PermissionClass permission_class() const override { return protocol::PermissionClass::kRead; }
  std::string display_label() const override { return "expand_output"; }
  bool auto_allow() const override { return true; }
  tools::ToolCallText call(nlohmann::json input, const tools::ToolContext& context) const override {
    auto r = expand_output(*store_, context.session_log_path, input);
    if (r) return *r;
    provider::AgentError e;
    e.kind = provider::AgentError::Kind::kTool;
    e.message = std::move(r.error());
    return std::unexpected(std::move(e));
  }
  std::optional<std::string> search_keywords() const override {
    return std::string(
        "expand output registry governance goal payload compressed summary archive dependency truncated trimmed anchor "
        "recover original tool output");
  }

 private:
  std::shared_ptr<const OutputStore> store_;
};

}  // namespace

tools::ToolHandle make_expand_output_tool(std::shared_ptr<const OutputStore> store) {
  return std::make_shared<ExpandOutputTool>(std::move(store));
}

}  // namespace tevra::governance
