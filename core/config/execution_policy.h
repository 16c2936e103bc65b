// The effective execution policy of a session: the file's [sandbox] and approval_policy combined
// with the command line's --yolo, --sandbox, --approval-policy and --writable-root. The program's
// entry and the start-up bootstrap call it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/config/config.h"

namespace tevra::config {

struct ExecutionPolicy {
  SandboxConfig sandbox;
  bool yolo = false;
  ApprovalPolicy approval_policy = ApprovalPolicy::Ask;

  bool operator==(const ExecutionPolicy&) const = default;
};

// Fails with InvalidExecutionPolicy when --yolo comes with --sandbox or --approval-policy.
std::expected<ExecutionPolicy, ConfigError> resolve_execution_policy(
    const Config& config, bool yolo, std::optional<SandboxMode> sandbox, std::optional<ApprovalPolicy> approval_policy,
    const std::vector<std::filesystem::path>& writable_roots);

}  // namespace tevra::config
