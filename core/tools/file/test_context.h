// A tool context over a temporary working folder for the file tools' tests: shared tracker,
// window cache, guard reports and checkpoint store, and an event channel the test drains.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/async/channel.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/tool.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools::testing_support {

struct ToolFixture {
  tevra::testing::TempDir tmp{"pavix-file-tools"};
  std::filesystem::path cwd;  // the working folder, canonical
  async::Channel<protocol::AgentEvent> channel{4096};
  ToolContext ctx;

  ToolFixture() {
    cwd = std::filesystem::canonical(tmp.path()) / "proj";
    std::filesystem::create_directories(cwd);
    ctx.working_dir = cwd;
    ctx.tool_call_id = "call-1";
    ctx.events = channel.sender;
    ctx.read_tracker = std::make_shared<ReadTracker>();
    ctx.added_dirs = std::make_shared<SharedRoots>();
    ctx.shared.read_window_cache = std::make_shared<ReadWindowCache>();
    ctx.shared.guard_reports = std::make_shared<ToolGuardReports>();
    ctx.shared.checkpoints = std::make_shared<CheckpointBaselines>();
  }

  std::filesystem::path path(std::string_view rel) const { return cwd / rel; }
  void write(std::string_view rel, std::string_view bytes) const { tevra::testing::write_file(path(rel), bytes); }
  std::string read(std::string_view rel) const { return tevra::testing::read_file(path(rel)); }

  // Every event sent so far.
  std::vector<protocol::AgentEvent> drain() {
    std::vector<protocol::AgentEvent> out;
    while (auto ev = channel.receiver.try_recv()) out.push_back(std::move(*ev));
    return out;
  }
  std::vector<protocol::FileDiff> diffs() {
    std::vector<protocol::FileDiff> out;
    for (auto& e : drain()) {
      if (auto* d = std::get_if<protocol::ev::FileDiff>(&e)) out.push_back(d->diff);
    }
    return out;
  }
};

}  // namespace tevra::tools::testing_support
