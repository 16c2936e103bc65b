/*
 * Carries governance state to and from the session log. Recording serialises the persistent data
 * into one appended record; restoring reads the last such text back, parses it, replaces
 * state.data and publishes the outputs for readers on the other side of the store's lock.
 */
#include "core/agent/governance/snapshot_store.h"

#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/session/replay.h"
#include "core/session/scan.h"

namespace tevra::agent::governance {

void publish_registry_outputs(const GovernanceState& state, OutputStore& store) {
  // Passes a copy, so later changes to the live registry stay invisible until the next publish.
  store.replace(state.data.registry.outputs);
}

std::optional<std::string> last_snapshot_text(const std::filesystem::path& session_log) {
  // Read from the end: the snapshot a resume needs is near it.
  return session::session_load_governance_snapshot(session_log);
}

RestoreOutcome restore_governance_state(const std::filesystem::path& session_log, GovernanceState& state,
                                        OutputStore& store) {
  auto text = last_snapshot_text(session_log);
  if (!text) return RestoreOutcome::kNoSnapshot;
  // Parsing finishes before anything is assigned, so both early returns leave state and store
  // untouched.
  auto snap = read_snapshot_text(*text);
  if (!snap) {
    TEVRA_WARN(log::targets::kGovernance, "governance snapshot restore failed; starting fresh",
               log::field("error", snap.error().to_string()));
    return RestoreOutcome::kUnreadable;
  }
  // Only data is replaced; the model names and lifecycle flag stay as the caller set them.
  // Publishing must follow, as it reads state.data.
  state.data = std::move(*snap);
  publish_registry_outputs(state, store);
  return RestoreOutcome::kRestored;
}

void record_governance_snapshot(session::SharedSessionWriter& writer, const GovernanceState& state) {
  auto text = write_snapshot_text(state.data);
  if (!text) return;
  session::rec::GovernanceSnapshot r;
  r.at = std::chrono::system_clock::now();
  r.snapshot_json = std::move(*text);
  (void)writer.append(session::SessionRecord(std::move(r)));
}

void record_governance_event(session::SharedSessionWriter& writer, std::string_view kind, nlohmann::json detail) {
  session::rec::GovernanceEvent r;
  r.at = std::chrono::system_clock::now();
  // An own copy, so kind is still usable in the warning after r has been moved away.
  r.kind = std::string(kind);
  r.detail_json = std::move(detail);
  auto st = writer.append(session::SessionRecord(std::move(r)));
  if (!st) {
    TEVRA_WARN(log::targets::kCoreAgent, "failed to write governance event", log::field("e", st.error().to_string()),
               log::str("kind", kind));
  }
}

}  // namespace tevra::agent::governance
