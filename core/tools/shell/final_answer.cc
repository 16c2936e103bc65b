#include "core/tools/shell/final_answer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/background/bg_store.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/tools/todo_store.h"
#include "core/tools/shell/shell_run.h"

namespace tevra::tools::shell {
namespace {
// What the JSON is read into. The kind is an enum here so that an unknown one fails while reading;
// Artifact later holds it as text.
struct ArtifactInput {
  ArtifactKind kind = ArtifactKind::kUrl;
  std::string title;
  std::optional<std::string> source, uri, path, filename, alt, mime;
  std::optional<nlohmann::json> spec;
};
struct FinalAnswerInput {
  std::string summary;
  std::optional<FinalStatus> status;
  std::optional<std::string> kind;
  std::vector<ArtifactInput> artifacts;
};
}  // namespace
}  // namespace tevra::tools::shell

namespace tevra::json {
namespace sh = tevra::tools::shell;
template <>
struct Describe<sh::FinalStatus> {
  static constexpr std::string_view name = "FinalStatus";
  // Must stay in the order of the enumerators kComplete, kPartial, kBlocked, since the names are
  // tied to the values by position.
  static constexpr std::array<std::string_view, 3> names{"complete", "partial", "blocked"};
};
template <>
struct Describe<sh::ArtifactKind> {
  static constexpr std::string_view name = "ArtifactKind";
  static constexpr std::array<std::string_view, 4> names{"url", "image", "file", "chart"};
};
template <>
struct Describe<sh::ArtifactInput> {
  using R = sh::ArtifactInput;
  static constexpr std::string_view name = "ArtifactInput";
  static inline const auto fields = std::tuple{field("kind", &R::kind),
                                               field("title", &R::title),
                                               field("source", &R::source, omit_if_none),
                                               field("uri", &R::uri, omit_if_none),
                                               field("path", &R::path, omit_if_none),
                                               field("filename", &R::filename, omit_if_none),
                                               field("alt", &R::alt, omit_if_none),
                                               field("mime", &R::mime, omit_if_none),
                                               field("spec", &R::spec, omit_if_none)};
};
template <>
struct Describe<sh::FinalAnswerInput> {
  using R = sh::FinalAnswerInput;
  static constexpr std::string_view name = "FinalAnswerInput";
  // A missing status stays empty and is taken as complete by the check. Artifacts may be left out,
  // which gives an empty list, but an explicit null is an error.
  static inline const auto fields = std::tuple{field("summary", &R::summary), field("status", &R::status, omit_if_none),
                                               field("kind", &R::kind, omit_if_none),
                                               field("artifacts", &R::artifacts, defaulted)};
};
}  // namespace tevra::json

namespace tevra::tools::shell {

using nlohmann::json;

// Status and artifacts are written in every case, the latter as [] when there are none, so a
// reader can rely on both keys. Optional values that are unset leave their key out instead of
// writing null.
json final_answer_to_json(const FinalAnswer& a) {
  json out = json::object();
  out["summary"] = a.summary;
  out["status"] = std::string(tevra::json::enum_name(a.status));
  if (a.kind) out["kind"] = *a.kind;
  json arts = json::array();
  for (const auto& x : a.artifacts) {
    json o = {{"kind", x.kind}, {"title", x.title}};
    auto put = [&](const char* k, const std::optional<std::string>& v) {
      if (v) o[k] = *v;
    };
    put("source", x.source);
    put("uri", x.uri);
    put("path", x.path);
    put("filename", x.filename);
    put("alt", x.alt);
    put("mime", x.mime);
    if (x.spec) o["spec"] = *x.spec;
    arts.push_back(std::move(o));
  }
  out["artifacts"] = std::move(arts);
  return out;
}

FinalAnswerOutcome final_answer_check(const json& input, const std::filesystem::path& working_dir,
                                      const std::optional<std::vector<session::TodoItem>>& todo_items) {
  auto parsed = tevra::json::read_json_value<FinalAnswerInput>(input);
  if (!parsed) return tool_error("invalid final_answer input: " + parsed.error().to_string());
  // Trimming serves only this test; the summary is kept as written, outer spaces included.
  if (base::trim_ws(parsed->summary).empty()) return tool_error("final_answer.summary must be a non-empty string");

  FinalAnswer answer;
  answer.summary = std::move(parsed->summary);
  answer.status = parsed->status.value_or(FinalStatus::kComplete);
  answer.kind = std::move(parsed->kind);
  for (auto& a : parsed->artifacts) {
    answer.artifacts.push_back(Artifact{std::string(tevra::json::enum_name(a.kind)), std::move(a.title),
                                        std::move(a.source), std::move(a.uri), std::move(a.path), std::move(a.filename),
                                        std::move(a.alt), std::move(a.mime), std::move(a.spec)});
  }

  // A listing that fails counts as no running shells, so trouble reading the store does not hold
  // the answer back.
  auto listed = background::bg_list_tasks_for_cwd(working_dir);
  std::vector<std::int32_t> pids = listed ? background::bg_pids_still_running(*listed) : std::vector<std::int32_t>{};
  if (!pids.empty()) {
    return FinalAnswerRejected{
        fmt::format("final_answer rejected: background shell command(s) [pid {}] are still running. They notify you "
                    "automatically the moment they exit \u2014 wait for the result (or stop them) before finalizing, "
                    "instead of declaring the task done while work is still in flight.",
                    fmt::join(pids, ", ")),
        std::move(answer)};
  }

  if (answer.status == FinalStatus::kComplete && todo_items) {
    std::vector<std::string> open;
    for (const auto& item : *todo_items) {
      if (item.status != session::TodoStatus::kCompleted) open.push_back("- " + item.content);
    }
    if (!open.empty()) {
      return FinalAnswerRejected{
          fmt::format(
              "final_answer rejected: status=complete but {} todo item(s) are not marked completed:\n{}\nFinish "
              "them (then mark them done with task_update), or set status to partial/blocked if you are "
              "intentionally stopping early.",
              open.size(), fmt::join(open, "\n")),
          std::move(answer)};
    }
  }
  return FinalAnswerAccepted{std::move(answer)};
}

std::optional<std::vector<session::TodoItem>> todo_items_of(const ToolContext& context) {
  if (!context.shared.todo_store) return std::nullopt;
  // Copied under the lock and released at once; the check itself runs without it.
  std::lock_guard lock(context.shared.todo_store->mu);
  return context.shared.todo_store->store.items;
}

ToolCallText FinalAnswerTool::call(json input, const ToolContext& context) const {
  std::optional<std::vector<session::TodoItem>> todos = options_.todo_items ? options_.todo_items(context)
                                                                            : todo_items_of(context);
  FinalAnswerOutcome outcome = final_answer_check(input, context.working_dir, todos);
  if (std::holds_alternative<FinalAnswerAccepted>(outcome))
    return "final answer accepted; the task is being finalized.";
  // Only the refusal text goes back from here, as a tool error; the parsed answer held in the
  // rejection is dropped.
  if (auto* rejected = std::get_if<FinalAnswerRejected>(&outcome)) return std::unexpected(tool_error(rejected->text));
  return std::unexpected(std::get<provider::AgentError>(std::move(outcome)));
}

ShellFinalAnswerCheck::ShellFinalAnswerCheck(std::shared_ptr<TodoStore> store) {
  if (!store) return;
  todo_items_ = [store = std::move(store)]() -> std::optional<std::vector<session::TodoItem>> {
    std::lock_guard lock(store->mu);
    return store->store.items;
  };
}

FinalAnswerCheck::Result ShellFinalAnswerCheck::check(const json& input,
                                                      const std::filesystem::path& working_dir) const {
  std::optional<std::vector<session::TodoItem>> todos;
  if (todo_items_) todos = todo_items_();
  FinalAnswerOutcome outcome = final_answer_check(input, working_dir, todos);
  if (auto* ok = std::get_if<FinalAnswerAccepted>(&outcome))
    return Accepted{protocol::StructuredFinalAnswer{final_answer_to_json(ok->answer)}};
  if (auto* rejected = std::get_if<FinalAnswerRejected>(&outcome))
    return Refused{rejected->text, protocol::StructuredFinalAnswer{final_answer_to_json(rejected->answer)}};
  // The two other alternatives returned above, so the variant can only hold the error here.
  return std::get<provider::AgentError>(std::move(outcome));
}

}  // namespace tevra::tools::shell
