// What the per-request background reminder reads: the session's dispatched tasks from their
// metadata files and a copy of the mailbox (open and timed-out questions, progress notes,
// undelivered end notices). The agent loop holds it as settings.background.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/background/background_agents.h"
#include "core/agent/telemetry.h"
#include "core/background/bg_meta.h"
#include "core/prompt/reminders.h"

namespace tevra::agent::background {

// The sibling-agent tasks whose parent is `parent_session_path` (compared component by
// component), in directory order. A task whose metadata cannot be read is skipped with a
// warning; only a background root that cannot be found or read fails.
std::expected<std::vector<std::pair<std::string, tevra::background::BgMeta>>, tevra::background::BgIoError>
bg_list_session_tasks(const std::filesystem::path& parent_session_path);

// The access over `hub`. Reading the mailbox marks the end notices it returns delivered: the
// reminder that reads it shows each of them once.
class HubBackgroundAccess final : public prompt::BackgroundTaskAccess, public agent::BackgroundMailbox {
 public:
  explicit HubBackgroundAccess(std::shared_ptr<BackgroundHub> hub) : hub_(std::move(hub)) {}
  std::expected<std::vector<std::pair<std::string, tevra::background::BgMeta>>, std::string> session_tasks(
      const std::filesystem::path& session_log) const override;
  prompt::BgMailboxView mailbox() const override;
  void mark_notices_delivered() override;

 private:
  std::shared_ptr<BackgroundHub> hub_;
};

}  // namespace tevra::agent::background
