// A checkpoint summary as JSON, for the hosts' rewind picker and `sessions checkpoints --json`.
#pragma once

#include <nlohmann/json.hpp>

#include "core/session/checkpoint.h"

namespace tevra::session {

// The summary as the rewind pickers of hosts and the sessions subcommand write it: "id", "label",
// "createdAt" (at +08:00), "fileCount", "diffExcerpt", "warning" (null or {"message",
// "skippedPaths"}), in this order.
nlohmann::ordered_json checkpoint_summary_json(const CheckpointSummary& summary);

}  // namespace tevra::session
