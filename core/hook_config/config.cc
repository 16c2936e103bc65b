/*
 * Reads a hooks value into matcher groups per event, brings every handler's time limit to
 * milliseconds and merges two such configs. Text is parsed into a value first and then takes the
 * same path as a value inside a settings file. The first bad group list ends the reading, and no
 * partial config is returned.
 */
#include "core/hook_config/config.h"

#include <limits>

namespace tevra::hook_config {
namespace {

// `timeout` seconds become milliseconds where `timeout_ms` is absent; a product beyond 64 bits
// is capped, which is longer than any run anyway.
template <class H>
void fold_time(H& h) {
  // A timeout_ms of 0 counts as present and wins over timeout.
  if (!h.timeout_ms && h.timeout) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested by division before multiplying, because the unsigned product would wrap silently.
    h.timeout_ms = *h.timeout > kMax / 1000 ? kMax : *h.timeout * 1000;
  }
  h.timeout.reset();
}

}  // namespace

std::optional<std::uint64_t> hook_time_limit_ms(const RawHookHandler& handler) {
  return std::visit([](const auto& h) { return h.timeout_ms; }, handler);
}

const std::optional<std::string>& hook_if_condition(const RawHookHandler& handler) {
  // The spelled-out return type matters: plain deduction would return a copy, and the function's
  // reference would dangle.
  return std::visit([](const auto& h) -> const std::optional<std::string>& { return h.if_condition; }, handler);
}

HooksConfig hooks_config_merge(HooksConfig earlier, const HooksConfig& later) {
  for (const auto& [event, groups] : later.events) {
    // Creates an empty list when the earlier config lacks the event.
    auto& into = earlier.events[event];
    into.insert(into.end(), groups.begin(), groups.end());
  }
  return earlier;
}

json::ReadResult<HooksConfig> hooks_config_from_value(json::Reader& reader, const json::Value& value) {
  if (value.kind != json::Kind::kObject) {
    return std::unexpected(reader.invalid_type(value, "struct HooksConfig"));
  }
  HooksConfig out;
  json::Reader::Stage stage = reader.enter_buffered(value);
  json::Status st;
  for (const json::Member& m : value.members) {
    std::vector<HookMatcherGroup> groups;
    st = json::Codec<std::vector<HookMatcherGroup>>::read(reader, m.value, groups);
    // Leaves the loop instead of returning, so the reader's stage is restored on failure as well.
    if (!st) break;
    for (HookMatcherGroup& g : groups) {
      for (RawHookHandler& h : g.hooks) std::visit([](auto& alt) { fold_time(alt); }, h);
    }
    out.events.insert_or_assign(m.key, std::move(groups));
  }
  reader.restore_stage(stage);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::ReadResult<HooksConfig> hooks_config_from_json_text(std::string_view text) {
  auto value = json::parse_json_text(text, json::Family::kJsonText);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Reader reader(json::Family::kJsonText);
  return hooks_config_from_value(reader, *value);
}

}  // namespace tevra::hook_config
