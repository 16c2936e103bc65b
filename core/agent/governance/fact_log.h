// The fact log's one write (push, with de-duplication and supersession) and its reads: tool
// pointers, the availability verdict of a text, same-resource conflict groups and the facts a
// request shows. Compaction, the judge, the layout and the agent loop use these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/governance/state.h"

namespace tevra::agent::governance {

const FactEntry& push_fact(FactLog& log, std::uint32_t turn, FactType type, std::string_view scope,
                           std::string_view content, FactEvidence evidence, std::uint32_t observation_count);
const FactEntry& push_confirmed_fact(FactLog& log, std::uint32_t turn, FactType type, std::string_view scope,
                                     std::string_view content);
// Scoped to the active goal, or "global".
const FactEntry& record_scoped_fact(GovernanceState& state, std::uint32_t turn, FactType type,
                                    std::string_view content);
// Sets superseded_by of the first live fact with `id`, unless it is `by` itself.
void mark_superseded(FactLog& log, std::string_view id, std::string_view by);

std::vector<std::string> fact_pointer_ids(std::string_view content);
bool has_tool_pointer(std::string_view content);
// True when a live fact points at this call id.
bool live_fact_points_at(const FactLog& log, std::string_view call_id);

// The decimal tail of an id from its first digit ("F012" → 12), or 0.
std::uint64_t fact_order_number(std::string_view id);

enum class Availability : std::uint8_t { kNone, kAvailable, kUnavailable };
Availability availability_verdict(std::string_view text);
// URL hosts and host:port pairs the text names, in order, without repeats.
std::vector<std::string> resource_keys(std::string_view text);

struct ConflictGroup {
  std::string resource;
  std::vector<FactEntry> facts;  // newest first
  std::vector<Availability> verdicts;
};
std::vector<ConflictGroup> conflict_groups(const std::vector<FactEntry>& facts);

struct InjectionSelection {
  std::vector<FactEntry> facts;
  std::size_t env_pins_left_out = 0;
  std::size_t pointers_left_out = 0;
};
inline constexpr std::size_t kMaxPointerFacts = 10;
InjectionSelection select_injected_facts(const GovernanceState& state, std::uint64_t max_facts,
                                         std::uint64_t max_env_pins);

}  // namespace tevra::agent::governance
