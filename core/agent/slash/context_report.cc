/*
 * Builds the context report from one call's inputs: prompt sections, tools and content blocks
 * become items with estimated token costs, and each group's total is the sum of its items. Walking
 * the history also fills a map of guard reports by call id, first derived from marker strings in
 * the tool output, then overwritten by the reports the session recorded. The summary is counted
 * from that merged map, so the merge has to finish before the counting starts.
 */
#include "core/agent/slash/context_report.h"

#include <variant>

#include "core/agent/slash/reports.h"
#include "core/base/utf8.h"
#include "core/prompt/admission.h"

namespace tevra::agent::slash {
namespace {

std::uint64_t kib(std::uint64_t bytes) { return (bytes + 1023) / 1024; }

std::string compact_json(const nlohmann::json& value) {
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing, and non-ASCII text stays
    // unescaped, so the size measured is that of the UTF-8 text rather than of escape sequences.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

std::uint64_t report_bytes(const session::ToolGuardReport& r) {
  return r.raw_result_bytes.value_or(r.returned_result_bytes);
}

// Reconstructs a report from the output text alone; it stands only for calls with no recorded
// report. Both sizes are the text's length. Markers rank blocked, backstop, guard cut, and text
// with none of them keeps the struct's default status and reason.
session::ToolGuardReport derive_report(const std::string& tool_name, const std::string& call_id,
                                       const std::string& text) {
  session::ToolGuardReport r;
  r.tool_name = tool_name;
  r.tool_call_id = call_id;
  r.raw_result_bytes = text.size();
  r.returned_result_bytes = text.size();
  bool blocked = text.starts_with("blocked by repo_search_guard:");
  bool guard_cut = text.find("[truncated by repo_search_guard:") != std::string::npos;
  bool guard_cut_at = text.find("...[truncated by repo_search_guard at ") != std::string::npos;
  bool backstop = text.find("[tool output truncated at ") != std::string::npos;
  r.global_backstop_applied = backstop;
  if (blocked) {
    r.status = session::GuardStatus::kBlocked;
    r.reason = session::GuardReason::kRepoRootBroadSearch;
  } else if (backstop) {
    r.status = session::GuardStatus::kTruncated;
    r.reason = session::GuardReason::kGlobalBackstop;
  } else if (guard_cut || guard_cut_at) {
    r.status = session::GuardStatus::kTruncated;
    r.reason = session::GuardReason::kResultBudgetExceeded;
  }
  return r;
}

// The first eight bytes when that cut falls on a character boundary, else the whole id.
std::string id8(const std::string& id) {
  if (id.size() > 8 && base::utf8_cut(id, 8).size() == 8) return id.substr(0, 8);
  return id;
}

// Recomputes the total from the items, so it must run after the last push and before the group is
// moved into the report.
void close_group(ContextGroup& g) {
  g.tokens = 0;
  for (const ContextItem& i : g.items) g.tokens += i.tokens;
}

}  // namespace

std::uint64_t estimate_tokens(std::uint64_t bytes) { return (std::max<std::uint64_t>(bytes, 1) + 3) / 4; }

ContextReportRecord build_context_report(const ContextReportInputs& in) {
  ContextReportRecord out;
  out.budget_tokens = in.budget_tokens;
  out.max_response_tokens = in.max_response_tokens;

  ContextGroup system{"System prompt", 0, {}};
  for (const prompt::PromptSection& s : in.sections) {
    ContextItem item{s.name, estimate_tokens(s.text.size()), {}, {}, {}, {}};
    if (s.name.starts_with("memory: ")) {
      std::string shown = s.name.substr(8);
      for (const prompt::MemoryFile& f : in.memory_files) {
        // A section carries only a display name, so each file's path is put in the same shown form
        // to find its match: /w/AGENTS.md under /w compares as AGENTS.md. The first match wins;
        // with none, the item has just its name and token estimate.
        if (shown_path(f.path, in.working_dir) != shown) continue;
        std::string layer(prompt::memory_scope_name(f.scope));
        item.bytes = f.bytes;
        item.layer = layer;
        std::string detail = layer + " · " + std::to_string(kib(f.bytes)) + " KiB";
        switch (f.size.kind) {
          case prompt::MemorySize::Kind::kWithin: item.size_policy = "ok"; break;
          case prompt::MemorySize::Kind::kOverSoft:
            item.size_policy = "soft-limit (" + std::to_string(kib(f.size.bytes)) + " KiB)";
            detail += " · soft-limit";
            break;
          case prompt::MemorySize::Kind::kTruncated:
            item.size_policy = "hard-truncated (" + std::to_string(kib(f.size.bytes)) + " KiB → " +
                               std::to_string(kib(f.size.kept_bytes)) + " KiB)";
            detail += " · hard-truncated";
            break;
        }
        item.detail = detail;
        break;
      }
    }
    system.items.push_back(std::move(item));
  }
  // Each gap between sections counts as two bytes, rounded up once over all: three sections make 4
  // bytes, 1 token. The size test also keeps size() - 1 from wrapping round when there are no
  // sections.
  if (in.sections.size() >= 2) {
    system.items.push_back({"system separators", (2 * (in.sections.size() - 1) + 3) / 4, {}, {}, {}, {}});
  }
  // A display line with zero tokens, because memory text is already counted in its sections. Bytes
  // are summed before rounding: 1500 + 204900 gives 202 KiB, where adding the rounded sizes would
  // give 203.
  if (!in.memory_files.empty()) {
    std::uint64_t total = 0;
    for (const prompt::MemoryFile& f : in.memory_files) total += f.bytes;
    system.items.push_back(
        {"Total memory: " + std::to_string(in.memory_files.size()) + " files, " + std::to_string(kib(total)) + " KiB",
         0,
         {},
         {},
         {},
         {}});
  }
  close_group(system);

  ContextGroup tools{"Tools", 0, {}};
  for (const provider::ToolSpec& t : in.tools) {
    ContextItem item{
        t.name, estimate_tokens(t.name.size() + t.description.size() + compact_json(t.input_schema).size()), {}, {}, {},
        {}};
    if (t.name.starts_with("mcp__")) {
      std::string rest = t.name.substr(5);
      // For mcp__github__search the rest is github__search, and the part before the separator,
      // github, is shown; a name with no second separator gets no detail.
      std::size_t sep = rest.find("__");
      if (sep != std::string::npos) item.detail = "MCP: " + rest.substr(0, sep);
    }
    tools.items.push_back(std::move(item));
  }
  close_group(tools);

  ContextGroup messages{"Messages", 0, {}};
  std::map<std::string, std::string> tool_names;  // tool-use id → name
  std::map<std::string, session::ToolGuardReport> reports;
  std::uint64_t counters[3] = {0, 0, 0};
  for (const provider::Message& m : in.history) {
    std::size_t role = static_cast<std::size_t>(m.role);
    // Messages are numbered per role, and the number advances for each message even when it has no
    // text block to show it. A role value past the array shares slot 0 instead of indexing out of
    // bounds.
    std::uint64_t n = ++counters[role < 3 ? role : 0];
    std::string_view role_text = m.role == provider::Role::kUser        ? "user"
                                 : m.role == provider::Role::kAssistant ? "assistant"
                                                                        : "system";
    for (const provider::ContentBlock& b : m.content) {
      ContextItem item;
      if (const auto* t = std::get_if<provider::block::Text>(&b)) {
        item.label = std::string(role_text) + " #" + std::to_string(n);
        item.tokens = estimate_tokens(t->text.size());
      } else if (const auto* th = std::get_if<provider::block::Thinking>(&b)) {
        item.label = "thinking";
        item.tokens = estimate_tokens(th->thinking.size() + (th->signature ? th->signature->size() : 0));
      } else if (const auto* rt = std::get_if<provider::block::RedactedThinking>(&b)) {
        item.label = "redacted_thinking";
        item.tokens = estimate_tokens(rt->data.size());
      } else if (const auto* tu = std::get_if<provider::block::ToolUse>(&b)) {
        item.label = "tool_use: " + tu->name;
        item.detail = "id: " + tu->id;
        item.tokens = estimate_tokens(tu->name.size() + tu->id.size() + compact_json(tu->input).size());
        tool_names[tu->id] = tu->name;
      } else if (const auto* tr = std::get_if<provider::block::ToolResult>(&b)) {
        std::string text = provider::tool_result_content_text(tr->content);
        item.label = "tool_result: " + id8(tr->tool_use_id);
        item.detail = std::to_string(text.size()) + " bytes" + (tr->is_error ? " [error]" : "");
        item.tokens = estimate_tokens(tr->tool_use_id.size() + text.size());
        // The name is found only if the tool use came earlier in the history; otherwise the
        // placeholder is used. A repeated id replaces the earlier report, so the summary counts it
        // once although each result has its own item.
        auto name = tool_names.find(tr->tool_use_id);
        reports[tr->tool_use_id] = derive_report(name == tool_names.end() ? "<unknown>" : name->second, tr->tool_use_id,
                                                 text);
      } else if (const auto* image = std::get_if<provider::block::Image>(&b)) {
        // As the service counts it (and admission does): by its pixels.
        item.label = "image";
        item.tokens = prompt::image_block_tokens(*image);
      }
      messages.items.push_back(std::move(item));
    }
  }
  close_group(messages);

  ContextGroup reserved{"Reserved", 0, {{"max_response_tokens", in.max_response_tokens, {}, {}, {}, {}}}};
  close_group(reserved);

  out.groups = {std::move(system), std::move(tools), std::move(messages), std::move(reserved)};

  // Recorded reports win over derived ones, and ids absent from the history are added too, so the
  // summary can cover more calls than the Messages group lists.
  for (const auto& [id, r] : in.guard_reports) reports[id] = r;
  ToolResultSummary& sum = out.tool_results;
  const session::ToolGuardReport* largest = nullptr;
  for (const auto& [id, r] : reports) {
    std::uint64_t bytes = report_bytes(r);
    // Strictly greater keeps the first report in id order on a tie. The pointer stays valid
    // because the map is not changed after the merge.
    if (!largest || bytes > report_bytes(*largest)) largest = &r;
    // Both limits are exclusive and they overlap: 32768 bytes counts in neither, 70000 in both.
    if (bytes > 32768) ++sum.tool_result_over_32kb_count;
    if (bytes > 65536) ++sum.tool_result_over_64kb_count;
    if (r.status == session::GuardStatus::kBlocked) ++sum.tool_result_blocked_count;
    if (r.status == session::GuardStatus::kTruncated) ++sum.tool_result_truncated_count;
    if (r.global_backstop_applied) ++sum.global_backstop_applied_count;
    if (r.reason == session::GuardReason::kContextBudgetExceeded) ++sum.context_budget_applied_count;
  }
  if (largest) {
    sum.largest_tool_result_bytes = report_bytes(*largest);
    sum.largest_tool_result_tool_name = largest->tool_name;
    sum.largest_tool_result_guard_status = std::string(session::guard_status_name(largest->status));
    sum.largest_tool_result_guard_reason = std::string(session::guard_reason_name(largest->reason));
  }
  return out;
}

}  // namespace tevra::agent::slash
