/*
 * Copies a checkpoint summary into a JSON object that keeps its keys in insertion order, so the
 * order of the assignments is the order readers see.
 */
#include "core/session/checkpoint_json.h"

namespace tevra::session {

nlohmann::ordered_json checkpoint_summary_json(const CheckpointSummary& c) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = c.id;
  item["label"] = c.label;
  item["createdAt"] = base::format_rfc3339_record(c.created_at);
  item["fileCount"] = c.file_count;
  item["diffExcerpt"] = c.diff_excerpt;
  // Both branches set the key, so a reader finds "warning" in either case.
  if (c.warning) {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    w["message"] = c.warning->message;
    w["skippedPaths"] = c.warning->skipped_paths;
    item["warning"] = std::move(w);
  } else {
    item["warning"] = nullptr;
  }
  return item;
}

}  // namespace tevra::session
