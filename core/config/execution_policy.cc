/*
 * Starts from the file's sandbox settings and lets command-line values override them, except that
 * yolo sets both the mode and the approval policy outright.
 */
#include "core/config/execution_policy.h"

namespace tevra::config {

std::expected<ExecutionPolicy, ConfigError> resolve_execution_policy(
    const Config& config, bool yolo, std::optional<SandboxMode> sandbox, std::optional<ApprovalPolicy> approval_policy,
    const std::vector<std::filesystem::path>& writable_roots) {
  ExecutionPolicy out;
  out.sandbox = config.sandbox;
  out.yolo = yolo;
  if (yolo) {
    if (sandbox || approval_policy) {
      return std::unexpected(
          ConfigError::invalid_execution_policy("--yolo cannot be combined with --sandbox or --approval-policy"));
    }
    out.sandbox.mode = SandboxMode::DangerFullAccess;
    out.approval_policy = ApprovalPolicy::Never;
  } else {
    if (sandbox) out.sandbox.mode = *sandbox;
    out.approval_policy = config.approval_policy.value_or(ApprovalPolicy::Ask);
  }
  // The file's roots stay first and the command line's follow; duplicates are kept.
  out.sandbox.writable_roots.insert(out.sandbox.writable_roots.end(), writable_roots.begin(), writable_roots.end());
  // Has no effect under yolo, since a set value was refused above.
  if (approval_policy) out.approval_policy = *approval_policy;
  return out;
}

}  // namespace tevra::config
