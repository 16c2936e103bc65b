// final_answer: how the model ends a task. `final_answer_check` reads the input and guards it
// (no background shell of the working folder still running; no open todo item when the answer
// claims to be complete); the tool's own call and the agent's handling of final_answer calls
// both go through it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/record.h"
#include "core/tools/final_answer_check.h"
#include "core/tools/shell/shell_options.h"
#include "core/tools/tool.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools::shell {

enum class FinalStatus : std::uint8_t { kComplete, kPartial, kBlocked };
enum class ArtifactKind : std::uint8_t { kUrl, kImage, kFile, kChart };

struct Artifact {
  std::string kind;  // "url", "image", "file", "chart"
  std::string title;
  std::optional<std::string> source, uri, path, filename, alt, mime;
  std::optional<nlohmann::json> spec;
  bool operator==(const Artifact&) const = default;
};

struct FinalAnswer {
  std::string summary;
  FinalStatus status = FinalStatus::kComplete;
  std::optional<std::string> kind;
  std::vector<Artifact> artifacts;
  bool operator==(const FinalAnswer&) const = default;
};

// {"summary", "status", "kind"?, "artifacts":[...]} as the turn driver carries it.
nlohmann::json final_answer_to_json(const FinalAnswer& answer);

struct FinalAnswerAccepted {
  FinalAnswer answer;
};
struct FinalAnswerRejected {
  std::string text;
  FinalAnswer answer;
};
using FinalAnswerOutcome = std::variant<FinalAnswerAccepted, FinalAnswerRejected, provider::AgentError>;

// Reads the input and applies the guard. `todo_items` none counts as an empty list.
FinalAnswerOutcome final_answer_check(const nlohmann::json& input, const std::filesystem::path& working_dir,
                                      const std::optional<std::vector<session::TodoItem>>& todo_items);

// The items of the context's shared todo store, copied under its lock; none without a store.
std::optional<std::vector<session::TodoItem>> todo_items_of(const ToolContext& context);

class FinalAnswerTool final : public BuiltinTool {
 public:
  explicit FinalAnswerTool(ShellToolsOptions options = {})
      : BuiltinTool(BuiltinToolId::kFinalAnswer), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    return tool_member_summary(input, "summary");
  }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;

 private:
  ShellToolsOptions options_;
};

// The agent's check, backed by final_answer_check; `todo_items` reads the session's list.
class ShellFinalAnswerCheck final : public FinalAnswerCheck {
 public:
  explicit ShellFinalAnswerCheck(std::function<std::optional<std::vector<session::TodoItem>>()> todo_items = {})
      : todo_items_(std::move(todo_items)) {}
  // Reads the agent's shared todo store (AgentConfig::shared.todo_store); null reads as empty.
  explicit ShellFinalAnswerCheck(std::shared_ptr<TodoStore> store);
  Result check(const nlohmann::json& input, const std::filesystem::path& working_dir) const override;

 private:
  std::function<std::optional<std::vector<session::TodoItem>>()> todo_items_;
};

}  // namespace tevra::tools::shell
