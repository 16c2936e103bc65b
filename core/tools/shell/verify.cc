#include "core/tools/shell/verify.h"

#include "core/json/json.h"
#include "core/tools/shell/shell_run.h"

namespace tevra::tools::shell {
namespace {
struct VerifyInput {
  std::string cmd;
};
}  // namespace
}  // namespace tevra::tools::shell

namespace tevra::json {
template <>
struct Describe<tevra::tools::shell::VerifyInput> {
  using R = tevra::tools::shell::VerifyInput;
  static constexpr std::string_view name = "VerifyInput";
  static inline const auto fields = std::tuple{field("cmd", &R::cmd)};
};
}  // namespace tevra::json

namespace tevra::tools::shell {

using nlohmann::json;

std::string VerifyTool::description() const {
  return "Run a verification command and return its exit code plus output. Use it after changing any **engineering "
         "artifact** (code / dependencies / config / scripts / templates / manifests) to decide whether and how to "
         "verify; it is not a general-purpose shell.\n\n"
         "The command runs through bash in the session working directory; stdout and stderr are merged into one "
         "stream, and the result is reported as \"exit code: <n>\\n<output>\". A non-zero exit code means the check "
         "failed; exit code -1 means the process produced no exit status, e.g. it was killed on timeout. Execution "
         "is capped at a 5-minute timeout, after which the process is terminated. Very large output is truncated to "
         "a preview and the full text is persisted to a file path shown inline. For anything that is not a "
         "verification of a change you just made, use run_bash instead.\n\n"
         "Pick the command at the **same scope** as the change:\n"
         "Code changes:\n"
         "- One changed file or unit: run just that slice (a narrow test, tsc on the single file, go vet on the "
         "single package).\n"
         "- A changed shared type or interface: widen the scope (a workspace test, a full module rebuild).\n"
         "- Several stacks: each stack's own tooling (rust=cargo, ts=tsc/eslint, go=go test, py=pytest/ruff/mypy).\n"
         "Engineering config changes (these are **not docs**; a single wrong character can stop prod from booting):\n"
         "- Cargo.toml / package.json / go.mod / pyproject.toml dependency edits \u2192 cargo build / npm install "
         "--dry-run / go mod tidy && go build\n"
         "- Dockerfile / Containerfile \u2192 docker build . --target <stage> (no need to push; building is enough)\n"
         "- docker-compose.yml \u2192 docker compose config (syntax check)\n"
         "- .github/workflows/*.yml / GitLab CI \u2192 actionlint / yamllint\n"
         "- k8s manifest \u2192 kubectl apply --dry-run=client -f\n"
         "- terraform \u2192 terraform validate (not plan, which would hit the provider)\n"
         "- helm chart \u2192 helm lint\n"
         "- nginx / apache config \u2192 nginx -t / apachectl configtest\n"
         "- shell scripts \u2192 shellcheck + bash -n\n"
         "- SQL migration \u2192 run it against a throwaway test db / sqlfluff lint\n"
         "- justfile / Makefile \u2192 make -n <target> (dry-run)\n"
         "- .env / config schema \u2192 load it through the project's own config loader\n\n"
         "Pure documentation / comments / media / session logs (nothing the runtime reads) \u2192 do NOT call this "
         "tool. Not sure what to run? Infer from the marker files in cwd plus the path/semantics of the changed "
         "files; within one repo, different changes warrant different commands.";
}

json VerifyTool::input_schema() const {
  json props = json::object();
  props["cmd"] = {{"type", "string"},
                  {"description", "Verification command to run. Pick the command explicitly for the current change."}};
  return json{{"type", "object"}, {"properties", std::move(props)}, {"required", json::array({"cmd"})}};
}

ToolCallText VerifyTool::call(json input, const ToolContext& context) const {
  auto parsed = tevra::json::read_json_value<VerifyInput>(input);
  if (!parsed) return std::unexpected(tool_error("verify: invalid input: " + parsed.error().to_string()));
  ShellRunRequest req;
  req.tool_name = "verify";
  // Grouped so that everything the command writes to standard error lands in standard output.
  req.script = "{\n" + parsed->cmd + "\n} 2>&1";
  req.cwd = context.working_dir;
  if (options_.managed_dir) req.managed_dir = options_.managed_dir(context);
  req.capture_stderr = false;
  req.events = context.events;
  req.limit = limit_;
  req.session_log_path = context.session_log_path;
  req.cancel = context.cancel;
  auto run = run_shell_command(req);
  if (!run) return std::unexpected(std::move(run.error()));
  return "exit code: " + std::to_string(run->exit_code.value_or(-1)) + "\n" + run->stdout_text;
}

}  // namespace tevra::tools::shell
